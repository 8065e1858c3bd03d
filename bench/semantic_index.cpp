// The semantic index at its cap, from a Release build:
//   bench_semantic_index [--runs R] [--only load|save|embed|search] [--entries N]
//  - search of 50,000 x 1,024 seeded unit vectors, all in one account and over five, against a
//    plain sequential dot-product loop over one contiguous array and numpy's matrix-vector
//    product (bench/semantic_numpy.py) on the same vectors (Google Benchmark, medians);
//  - load, count and save at 1,000, 10,000 and 50,000 entries, each in a child process of its
//    own for its peak resident memory, against reading and decrypting the same bytes;
//  - save at 10,000 and 50,000 entries, each save in a child process of its own (its peak
//    resident memory against the file's size), interleaved with a reference that writes the
//    same floats with std::to_chars into one text, seals it with OpenSSL's AES-256-GCM,
//    base64-encodes it and writes it durably (write, fsync, rename);
//  - the embedding client's own cost for 16 texts against the test service answering after 0,
//    50 and 200 ms.
// Built with -ffp-contract=off like the index, so the plain loop is the scores' definition.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "assistant/embedding.hpp"
#include "assistant/semantic.hpp"
#include "assistant/semantic_service.hpp"
#include "assistant/semantic_text.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/fake_norvash.hpp"
#include "support/norvash_settings.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"
#include "vault/durable.hpp"
#include "vault/envelope.hpp"

namespace {

constexpr std::size_t kDims = 1024;
constexpr std::size_t kCap = 50'000;
const char* const kAccounts[] = {"mailbox-0", "mailbox-1", "mailbox-2", "mailbox-3", "mailbox-4"};

using qv_bench::median;

std::vector<float> unit_vector(std::mt19937_64& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  for (float& x : v) x = normal(random);
  return *semantic::normalize(std::move(v), kDims);
}

semantic::Space space() { return semantic_service::index_space(qv_test::norvash_key()); }

// An index of `entries` seeded unit vectors over `accounts` accounts, one piece per message.
semantic::Index make_index(std::size_t entries, std::size_t accounts, std::uint64_t seed = 42) {
  std::mt19937_64 random(seed);
  semantic::Index index{space()};
  for (std::size_t i = 0; i < entries; ++i) {
    semantic::Document d{"Zusammenfassung", 0, kAccounts[i % accounts], core::crypto::sha256_hex(std::to_string(i)),
                         "hash", "Betreff " + std::to_string(i), "INBOX", "1:" + std::to_string(i)};
    if (!index.insert(index.space, std::move(d), unit_vector(random))) throw std::runtime_error("insert");
  }
  return index;
}

// --- Search ------------------------------------------------------------------------------------

struct SearchCase {
  semantic::Index index;
  std::vector<float> rows;  // the account's vectors, contiguous, in key order
  std::vector<std::string> keys;  // their keys
  std::size_t count = 0;
  std::vector<std::vector<float>> queries;
};

SearchCase& search_case(std::size_t accounts) {
  static SearchCase cases[2];
  SearchCase& c = cases[accounts == 1 ? 0 : 1];
  if (c.count) return c;
  c.index = make_index(kCap, accounts);
  c.index.for_each([&](const semantic::EntryView& entry) {
    if (entry.document.account_id != kAccounts[0]) return;
    c.rows.insert(c.rows.end(), entry.vector.begin(), entry.vector.end());
    c.keys.push_back(entry.key);
    ++c.count;
  });
  std::mt19937_64 random(7);
  for (int i = 0; i < 16; ++i) c.queries.push_back(unit_vector(random));
  return c;
}

void plain_loop(const SearchCase& c, const std::vector<float>& query, std::vector<float>& out) {
  out.resize(c.count);
  for (std::size_t r = 0; r < c.count; ++r) {
    const float* row = c.rows.data() + r * kDims;
    float sum = 0;
    for (std::size_t i = 0; i < kDims; ++i) sum = sum + row[i] * query[i];
    out[r] = sum;
  }
}

void BM_Search(benchmark::State& state) {
  SearchCase& c = search_case(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = c.index.search(c.index.space, kAccounts[0], c.queries[q++ % c.queries.size()]);
    benchmark::DoNotOptimize(hits);
  }
}

void BM_PlainLoop(benchmark::State& state) {
  SearchCase& c = search_case(static_cast<std::size_t>(state.range(0)));
  std::vector<float> out;
  std::size_t q = 0;
  for (auto _ : state) {
    plain_loop(c, c.queries[q++ % c.queries.size()], out);
    benchmark::DoNotOptimize(out.data());
  }
}

// The search operation reads the index for one account only, so that the other accounts'
// entries are never kept: the same five-account index, read back that way.
void BM_SearchReadForAccount(benchmark::State& state) {
  static const semantic::Index index = [] {
    SearchCase& c = search_case(5);
    auto text = semantic_text::write(c.index);
    auto read = semantic_text::read(text->view(), {std::string(kAccounts[0]), true});
    if (!read || read->size() != c.count) throw std::runtime_error("read for one account");
    return std::move(*read);
  }();
  SearchCase& c = search_case(5);
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = index.search(index.space, kAccounts[0], c.queries[q++ % c.queries.size()]);
    benchmark::DoNotOptimize(hits);
  }
}

BENCHMARK(BM_Search)->Arg(1)->Arg(5)->ArgName("accounts")->Unit(benchmark::kMillisecond)->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(5)->ArgName("accounts")->Unit(benchmark::kMillisecond)->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchReadForAccount)->Arg(5)->ArgName("accounts")->Unit(benchmark::kMillisecond)->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The scores of the hits equal the plain loop's bit for bit.
bool scores_exact(std::size_t accounts) {
  SearchCase& c = search_case(accounts);
  std::vector<float> plain;
  for (const auto& query : c.queries) {
    plain_loop(c, query, plain);
    auto hits = c.index.search(c.index.space, kAccounts[0], query);
    if (!hits) return false;
    for (const semantic::Hit& hit : *hits) {
      const std::string key = semantic::entry_key(hit.document.account_id, hit.document.message_id, 0);
      const auto at = std::lower_bound(c.keys.begin(), c.keys.end(), key) - c.keys.begin();
      if (at == static_cast<std::ptrdiff_t>(c.keys.size()) || c.keys[at] != key) return false;
      if (std::bit_cast<std::uint32_t>(std::clamp(plain[at], -1.0f, 1.0f)) != std::bit_cast<std::uint32_t>(hit.score))
        return false;
    }
  }
  return true;
}

void numpy_reference(std::size_t accounts) {
  SearchCase& c = search_case(accounts);
  qv_test::TempDir dir;
  {
    std::ofstream rows(dir / "rows.f32", std::ios::binary);
    rows.write(reinterpret_cast<const char*>(c.rows.data()), static_cast<std::streamsize>(c.rows.size() * 4));
    std::ofstream queries(dir / "queries.f32", std::ios::binary);
    for (const auto& q : c.queries) queries.write(reinterpret_cast<const char*>(q.data()), kDims * 4);
  }
  const std::string command = "/usr/bin/python3 '" + std::string(QV_BENCH_DIR) + "/semantic_numpy.py' '" +
                              (dir / "rows.f32").string() + "' '" + (dir / "queries.f32").string() + "' " +
                              std::to_string(kDims);
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[256] = {};
  if (!pipe || !std::fgets(line, sizeof line, pipe)) throw std::runtime_error("numpy reference failed");
  ::pclose(pipe);
  std::printf("numpy matrix-vector product, %zu account(s), %zu rows: median %s", accounts, c.count, line);
}

// --- Load, count and save ----------------------------------------------------------------------

struct Measured {
  double ms = 0;
  long peak_kib = 0;
};

// Runs `work` in a child process: the milliseconds it reports and the child's peak resident memory.
template <class F>
Measured in_child(F&& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    m.ms = work();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    m.peak_kib = usage.ru_maxrss;
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  const bool got = ::read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) throw std::runtime_error("child failed");
  return m;
}

void load_and_save(int runs, const std::vector<std::size_t>& sizes) {
  for (std::size_t entries : sizes) {
    qv_test::TempDir dir;
    core_state::AppState state{dir.path()};
    vault::Data data;
    data.norvash = qv_test::norvash_settings();
    data.search_key = core::Secret(core::crypto::random_uuid_v4() + core::crypto::random_uuid_v4());
    const std::string key(data.search_key.view());
    qv_test::hold_unlocked(state, std::move(data));
    const std::string api_key(qv_test::norvash_settings().api_key.view());
    const auto path = semantic_service::index_path(dir.path());

    std::vector<double> save_ms, load_ms, count_ms, floor_ms, touch_ms, cold_ms, read_ms, open_ms, parse_ms;
    std::vector<double> warm_load_ms, warm_count_ms;
    long save_peak = 0, load_peak = 0, count_peak = 0, floor_peak = 0, base_peak = 0, pieces_peak = 0;
    std::vector<double> pieces_ms;
    for (int run = 0; run < runs; ++run) {
      Measured base = in_child([&] { return 0.0; });
      base_peak = std::max(base_peak, base.peak_kib);
      Measured saved = in_child([&] {
        semantic::Index index = make_index(entries, 5);
        return qv_bench::timed([&] {
          if (!semantic::save_index(path, index, key)) std::abort();
        });
      });
      save_ms.push_back(saved.ms);
      save_peak = std::max(save_peak, saved.peak_kib);
      Measured load = in_child([&] {
        return qv_bench::timed([&] {
          auto loaded = semantic_service::load_index(state, api_key);
          if (!loaded.index || loaded.index->size() != entries) std::abort();
        });
      });
      load_ms.push_back(load.ms);
      load_peak = std::max(load_peak, load.peak_kib);
      Measured count = in_child([&] {
        return qv_bench::timed([&] {
          auto loaded = semantic_service::load_index(state, api_key, {std::string(kAccounts[0]), false});
          if (!loaded.index || loaded.index->entry_ids_for_account(kAccounts[0]) != entries / 5) std::abort();
        });
      });
      count_ms.push_back(count.ms);
      count_peak = std::max(count_peak, count.peak_kib);
      Measured floor = in_child([&] {
        return qv_bench::timed([&] {
          auto bytes = vault::read_with_backup(path);
          if (!bytes) std::abort();
          auto plain = vault::open_envelope_in_place(*bytes, key);
          if (!plain) std::abort();
          core::secure_zero(*bytes);
        });
      });
      floor_ms.push_back(floor.ms);
      floor_peak = std::max(floor_peak, floor.peak_kib);
      // The same bytes as the load reads them now: the file in pieces, the tag checked, then
      // decrypted again piece by piece (no plaintext reading).
      Measured pieces = in_child([&] {
        return qv_bench::timed([&] {
          auto sealed = vault::SealedFile::open(path, key);
          if (!sealed) std::abort();
          std::vector<char> buffer(1 << 20);
          for (;;) {
            auto got = sealed->read(buffer.data(), buffer.size());
            if (!got) std::abort();
            if (!*got) break;
          }
        });
      });
      pieces_ms.push_back(pieces.ms);
      pieces_peak = std::max(pieces_peak, pieces.peak_kib);
      // Where a load's time goes: reading the file, opening the envelope in place, reading the
      // plaintext. On a machine where the first write to a fresh page is dear, memory decides;
      // so the phases run twice in one child whose allocator keeps freed memory (no mappings of
      // their own for large blocks, no trimming): the second round shows the code's own cost,
      // with the memory already touched once. Then the load and the count themselves, warm.
      struct Phases {
        double read, open, parse;
      };
      struct Rounds {
        Phases cold, warm;
        double load, count;
      };
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      in_child([&] {
        ::mallopt(M_MMAP_MAX, 0);
        ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        Rounds rounds{};
        for (Phases* phases : {&rounds.cold, &rounds.warm}) {
          std::string bytes;
          phases->read = qv_bench::timed([&] { bytes = *vault::read_with_backup(path); });
          std::string_view plain;
          phases->open = qv_bench::timed([&] { plain = *vault::open_envelope_in_place(bytes, key); });
          phases->parse = qv_bench::timed([&] {
            if (!semantic_text::read(plain)) std::abort();
          });
          core::secure_zero(bytes);
        }
        rounds.load = qv_bench::timed([&] {
          if (!semantic_service::load_index(state, api_key).index) std::abort();
        });
        rounds.count = qv_bench::timed([&] {
          if (!semantic_service::load_index(state, api_key, {std::string(kAccounts[0]), false}).index) std::abort();
        });
        (void)!::write(fds[1], &rounds, sizeof rounds);
        return 0.0;
      });
      Rounds rounds{};
      (void)!::read(fds[0], &rounds, sizeof rounds);
      ::close(fds[0]);
      ::close(fds[1]);
      cold_ms.push_back(rounds.cold.read + rounds.cold.open + rounds.cold.parse);
      read_ms.push_back(rounds.warm.read);
      open_ms.push_back(rounds.warm.open);
      parse_ms.push_back(rounds.warm.parse);
      warm_load_ms.push_back(rounds.load);
      warm_count_ms.push_back(rounds.count);
      const auto file_bytes = static_cast<std::size_t>(std::filesystem::file_size(path));
      touch_ms.push_back(in_child([&] {
                           std::unique_ptr<char[]> fresh(new char[file_bytes]);
                           const double ms = qv_bench::timed([&] { std::memset(fresh.get(), 1, file_bytes); });
                           benchmark::DoNotOptimize(fresh.get());
                           return ms;
                         }).ms);
    }
    const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    std::printf(
        "%6zu entries, file %.1f MiB: save %.0f ms | load %.0f ms, peak %.0f MiB | "
        "count %.0f ms, peak %.0f MiB | floor (read + decrypt) %.0f ms, peak %.0f MiB | child base %.0f MiB\n",
        entries, file_mib, median(save_ms), median(load_ms), load_peak / 1024.0, median(count_ms),
        count_peak / 1024.0, median(floor_ms), floor_peak / 1024.0, base_peak / 1024.0);
    std::printf("        load / floor %.2f, count / floor %.2f, load peak / file size %.2f, save peak %.0f MiB\n",
                median(load_ms) / median(floor_ms), median(count_ms) / median(floor_ms),
                (load_peak - base_peak) / 1024.0 / file_mib, save_peak / 1024.0);
    std::printf("        the file in pieces (tag checked, then decrypted again, no reading) %.0f ms, peak %.0f MiB\n",
                median(pieces_ms), pieces_peak / 1024.0);
    std::printf("        first write to %.1f MiB of fresh memory %.0f ms | phases, cold then warm: read %.0f ms, "
                "open in place %.0f ms, plaintext %.0f ms (cold sum %.0f ms) | warm load %.0f ms, warm count %.0f ms\n",
                file_mib, median(touch_ms), median(read_ms), median(open_ms), median(parse_ms), median(cold_ms),
                median(warm_load_ms), median(warm_count_ms));
  }
}

// --- Save against its floor --------------------------------------------------------------------

// The reference: the index's floats as the shortest texts std::to_chars gives, comma-separated,
// in one text; sealed in one call of OpenSSL's AES-256-GCM, base64 in one call, written to a
// temporary file, flushed and renamed over `path`.
void reference_save(const semantic::Index& index, const std::filesystem::path& path) {
  std::string text;
  text.reserve(index.size() * (kDims * 15 + 2));
  char digits[32];
  index.for_each([&](const semantic::EntryView& entry) {
    text.push_back('[');
    for (std::size_t i = 0; i < entry.vector.size(); ++i) {
      if (i) text.push_back(',');
      auto [end, error] = std::to_chars(digits, digits + sizeof digits, entry.vector[i]);
      if (error != std::errc()) std::abort();
      text.append(digits, end);
    }
    text.push_back(']');
  });
  unsigned char key[32], nonce[12];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 7);
  for (std::size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<unsigned char>(i * 13);
  std::string sealed(text.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, out, &length, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + length, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + text.size()) != 1)
    std::abort();
  EVP_CIPHER_CTX_free(ctx);
  std::string encoded((sealed.size() + 2) / 3 * 4 + 1, '\0');
  const int chars = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), out, static_cast<int>(sealed.size()));
  encoded.resize(static_cast<std::size_t>(chars));
  const std::filesystem::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < encoded.size();) {
    const ssize_t n = ::write(fd, encoded.data() + at, encoded.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) std::abort();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Each save and each reference in a child of its own that first builds the same index, so that
// its peak resident memory is the index's and the writing's; the two take turns, starting
// alternately.
void save_against_floor(int runs, const std::vector<std::size_t>& sizes) {
  for (std::size_t entries : sizes) {
    qv_test::TempDir dir;
    const auto path = semantic_service::index_path(dir.path());
    const auto reference_path = dir / "reference.txt";
    const std::string key = core::crypto::random_uuid_v4() + core::crypto::random_uuid_v4();
    std::printf("%6zu entries, load before: %s\n", entries, load_average().c_str());
    std::vector<double> save_ms, reference_ms;
    long save_peak = 0, reference_peak = 0;
    const Measured index_only = in_child([&] {
      semantic::Index index = make_index(entries, 5);
      benchmark::DoNotOptimize(index);
      return 0.0;
    });
    for (int run = 0; run < runs; ++run) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (run % 2 == 0)) {
          const Measured saved = in_child([&] {
            semantic::Index index = make_index(entries, 5);
            return qv_bench::timed([&] {
              if (!semantic::save_index(path, index, key)) std::abort();
            });
          });
          save_ms.push_back(saved.ms);
          save_peak = std::max(save_peak, saved.peak_kib);
        } else {
          const Measured reference = in_child([&] {
            semantic::Index index = make_index(entries, 5);
            return qv_bench::timed([&] { reference_save(index, reference_path); });
          });
          reference_ms.push_back(reference.ms);
          reference_peak = std::max(reference_peak, reference.peak_kib);
          std::filesystem::remove(reference_path);
        }
      }
    }
    // What the first write to as much fresh memory as the file costs here: the reference's
    // buffers take about three times that.
    const auto file_bytes = static_cast<std::size_t>(std::filesystem::file_size(path));
    const double touch_ms = in_child([&] {
                              std::unique_ptr<char[]> fresh(new char[file_bytes]);
                              const double ms = qv_bench::timed([&] { std::memset(fresh.get(), 1, file_bytes); });
                              benchmark::DoNotOptimize(fresh.get());
                              return ms;
                            }).ms;
    std::string each;
    for (std::size_t i = 0; i < save_ms.size(); ++i)
      each += (i ? ", " : "") + std::to_string(static_cast<long>(save_ms[i])) + "/" +
              std::to_string(static_cast<long>(reference_ms[i]));
    std::printf("        each run, save/reference ms: %s | first write to as much fresh memory as the file: %.0f ms\n",
                each.c_str(), touch_ms);
    const double file_mib = static_cast<double>(file_bytes) / (1 << 20);
    std::printf("        file %.1f MiB: save %.0f ms, reference %.0f ms, save / reference %.2f | peak: save %.0f MiB "
                "(%.2f x the file), reference %.0f MiB, the index alone %.0f MiB | load after: %s\n",
                file_mib, median(save_ms), median(reference_ms), median(save_ms) / median(reference_ms),
                save_peak / 1024.0, save_peak / 1024.0 / file_mib, reference_peak / 1024.0,
                index_only.peak_kib / 1024.0, load_average().c_str());
  }
}

// --- Embedding client ---------------------------------------------------------------------------

void embedding_client(int runs) {
  qv_test::TrustedCa ca;
  const qv_test::IssuedCert cert = ca.issue("norvash", {std::string(norvash::kServiceHost)}, {});
  qv_test::FakeNorvash service(cert);
  service.route();
  std::mt19937_64 random(3);
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < 16; ++i) data.push_back({{"index", i}, {"embedding", unit_vector(random)}});
  const std::string body = nlohmann::json{{"stored", false}, {"model", "Qwen/Qwen3-Embedding-0.6B"}, {"data", data}}.dump();
  const std::vector<std::string> texts(16, std::string(200, 'x'));
  const norvash::Config settings = qv_test::norvash_settings();
  // The calling thread's processor time: the client's own work (TLS, request, reading the
  // answer) without the test service's, which runs in another process on the same machine.
  auto thread_ms = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  for (double delay : {0.0, 0.05, 0.2}) {
    std::vector<double> own, processor;
    for (int run = 0; run < runs; ++run) {
      qv_test::NorvashAnswer answer(200, body);
      answer.delay = delay;
      service.push(std::string(semantic_service::kEmbeddingsPath), answer);
      const double before = thread_ms();
      const double ms = qv_bench::timed([&] {
        auto vectors = semantic_service::embed(settings, texts);
        if (!vectors) throw std::runtime_error(vectors.error());
      });
      processor.push_back(thread_ms() - before);
      own.push_back(ms - delay * 1000);
    }
    std::printf("embed 16 texts, service latency %.0f ms: round trip minus latency, median %.2f ms; the client "
                "thread's processor time, median %.2f ms\n",
                delay * 1000, median(own), median(processor));
  }
  // Where the client's time goes: the same exchange with an answer the client refuses at once
  // (the transport and the test service alone), and reading the answer's text in memory.
  std::vector<double> refused, reading, parsed;
  for (int run = 0; run < runs; ++run) {
    service.push(std::string(semantic_service::kEmbeddingsPath), qv_test::NorvashAnswer(503, "{}"));
    refused.push_back(qv_bench::timed([&] { (void)semantic_service::embed(settings, texts); }));
    reading.push_back(qv_bench::timed([&] {
      auto vectors = semantic_service::read_embeddings(std::string_view(body), texts.size());
      if (!vectors) throw std::runtime_error(vectors.error());
    }));
    parsed.push_back(qv_bench::timed([&] {
      auto node = core::json::parse(body);
      if (!node) throw std::runtime_error("answer text");
      auto vectors = semantic_service::read_embeddings(core::json::to_value(*node), texts.size());
      if (!vectors) throw std::runtime_error(vectors.error());
    }));
  }
  // The same reading where freed memory stays with the allocator: the first write to a fresh
  // page is dear on some machines, and the reading builds about 4 MB of tree.
  const double warm = in_child([&] {
                        ::mallopt(M_MMAP_MAX, 0);
                        ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
                        std::vector<double> times;
                        for (int run = 0; run < runs + 1; ++run)
                          times.push_back(qv_bench::timed([&] {
                            if (!semantic_service::read_embeddings(std::string_view(body), 16)) std::abort();
                          }));
                        times.erase(times.begin());
                        return median(times);
                      }).ms;
  std::printf("embed, a refused answer (transport and test service): median %.2f ms; reading the answer of "
              "16 x 1,024 numbers (%.0f KiB) in memory: median %.2f ms, with memory already touched %.2f ms; "
              "parsed into a tree and read from it: median %.2f ms\n",
              median(refused), body.size() / 1024.0, median(reading), warm, median(parsed));
}

}  // namespace

int main(int argc, char** argv) {
  core::crypto::init();
  int runs = 5;
  std::string only;  // "load", "embed" or "search": that part alone
  std::vector<std::size_t> sizes;  // by default each part's own
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (arg == "--only" && i + 1 < argc) only = argv[++i];
    else if (arg == "--entries" && i + 1 < argc) sizes = {std::stoul(argv[++i])};
    else rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  try {
    // The children of the load figures start from a small parent: they come before the search.
    if (only.empty() || only == "load") {
      std::printf("== load, count and save\n");
      load_and_save(runs, sizes.empty() ? std::vector<std::size_t>{1'000, 10'000, kCap} : sizes);
    }
    if (only.empty() || only == "save") {
      std::printf("== save against its floor\n");
      save_against_floor(runs, sizes.empty() ? std::vector<std::size_t>{10'000, kCap} : sizes);
    }
    if (only.empty() || only == "embed") {
      std::printf("== embedding client\n");
      embedding_client(runs * 4);
    }
    if (only.empty() || only == "search") {
      std::printf("== search at the cap (50,000 x 1,024)\n");
      benchmark::Initialize(&rest_count, rest.data());
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      for (std::size_t accounts : {std::size_t{1}, std::size_t{5}}) {
        std::printf("scores bit-exact against the plain loop, %zu account(s): %s\n", accounts,
                    scores_exact(accounts) ? "yes" : "NO");
        numpy_reference(accounts);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
