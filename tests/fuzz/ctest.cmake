# One ctest entry per fuzz target: tests/fuzz/run runs the target the clang step of the build
# made (in BUILD_DIR/fuzz) on its seed corpus, for a minute on a machine of 8 cores or more and
# for its share of the same time per core on a smaller one (15 s on 2 cores).
set(QV_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz target runs under ctest on 8 cores or more (fewer cores: that times cores / 8)")
add_test(NAME fuzz_imap_tokenizer
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_imap_tokenizer
          ${CMAKE_CURRENT_LIST_DIR}/corpus/imap ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_imap_tokenizer PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
# The message record also starts from the mail fixtures the unit tests read.
add_test(NAME fuzz_message_record
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_message_record
          ${CMAKE_CURRENT_LIST_DIR}/corpus/message ${QV_FUZZ_SECONDS} ${CMAKE_CURRENT_LIST_DIR}/../fixtures/mail)
set_tests_properties(fuzz_message_record PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_norvash_config
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_norvash_config
          ${CMAKE_CURRENT_LIST_DIR}/corpus/norvash_config ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_norvash_config PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_norvash_answer
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_norvash_answer
          ${CMAKE_CURRENT_LIST_DIR}/corpus/norvash_answer ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_norvash_answer PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_mail_input
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_mail_input
          ${CMAKE_CURRENT_LIST_DIR}/corpus/mail_input ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_mail_input PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_analysis_jobs
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_analysis_jobs
          ${CMAKE_CURRENT_LIST_DIR}/corpus/analysis_jobs ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_analysis_jobs PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_check_analysis
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_check_analysis
          ${CMAKE_CURRENT_LIST_DIR}/corpus/check_analysis ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_check_analysis PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
# The calendar readers start from the calendar fixtures and, for the content scan, the
# generated Outlook files under the corpus and the mail fixtures.
add_test(NAME fuzz_calendar_text
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_calendar_text
          ${CMAKE_CURRENT_LIST_DIR}/corpus/calendar_text ${QV_FUZZ_SECONDS} ${CMAKE_CURRENT_LIST_DIR}/../fixtures/ics)
set_tests_properties(fuzz_calendar_text PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_calendar_bytes
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_calendar_bytes
          ${CMAKE_CURRENT_LIST_DIR}/corpus/calendar_bytes ${QV_FUZZ_SECONDS} ${CMAKE_CURRENT_LIST_DIR}/../fixtures/ics
          ${CMAKE_CURRENT_LIST_DIR}/../fixtures/mail)
set_tests_properties(fuzz_calendar_bytes PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
# The calendar's rules start from the oracle table's events and the hostile rules.
add_test(NAME fuzz_calendar_rules
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_calendar_rules
          ${CMAKE_CURRENT_LIST_DIR}/corpus/calendar ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_calendar_rules PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_ai_readers
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_ai_readers
          ${CMAKE_CURRENT_LIST_DIR}/corpus/ai ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_ai_readers PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})

# The import starts from its own seeds (a 2,000,000-byte line, 100,000 nested BEGINs, ...)
# and the calendar fixtures.
add_test(NAME fuzz_ics_import
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_ics_import
          ${CMAKE_CURRENT_LIST_DIR}/corpus/ics_import ${QV_FUZZ_SECONDS} ${CMAKE_CURRENT_LIST_DIR}/../fixtures/ics)
set_tests_properties(fuzz_ics_import PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
# The semantic index's readers: its plaintext, its envelope, the embeddings answer, the queue's
# records; and the piece cutter.
foreach(target semantic_index index_envelope embeddings_answer semantic_records semantic_pieces)
  add_test(NAME fuzz_${target}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_${target}
            ${CMAKE_CURRENT_LIST_DIR}/corpus/${target} ${QV_FUZZ_SECONDS})
  set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
endforeach()
add_test(NAME fuzz_multistatus
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_multistatus
          ${CMAKE_CURRENT_LIST_DIR}/corpus/multistatus ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_multistatus PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
add_test(NAME fuzz_probe_answer
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run ${CMAKE_BINARY_DIR}/fuzz fuzz_probe_answer
          ${CMAKE_CURRENT_LIST_DIR}/corpus/probe_answer ${QV_FUZZ_SECONDS})
set_tests_properties(fuzz_probe_answer PROPERTIES LABELS fuzz TIMEOUT 900 COST ${QV_FUZZ_SECONDS})
