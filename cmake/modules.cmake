# Source lists: every .cpp under the named src/ subdirectories.
function(qv_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Libraries of the mail, store, calendar and page subsystems.
function(qv_optional_deps target)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
  pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
  pkg_check_modules(GSF REQUIRED IMPORTED_TARGET libgsf-1)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
  # Howard Hinnant's date/tz over the system's zoneinfo (USE_OS_TZDB).
  find_package(date REQUIRED CONFIG)
  target_link_libraries(${target} PUBLIC PkgConfig::CURL PkgConfig::IDN2 PkgConfig::BROTLI PkgConfig::SQLITE
    PkgConfig::GMIME PkgConfig::GUMBO PkgConfig::GSF PkgConfig::LIBXML2 date::date-tz)
endfunction()

function(qv_shell_deps target)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  target_link_libraries(${target} PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
endfunction()
