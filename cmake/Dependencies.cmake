# System libraries, installed by scripts/setup.sh from the distribution's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(TBB REQUIRED COMPONENTS tbb)
find_package(simdjson REQUIRED)

# The Unicode Character Database (Debian's unicode-data): core/util's tables
# are generated from it at build time, so the library carries no Unicode
# library of its own. ICU is only for the tests, which check those tables
# against it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(NERIVO_UNICODE_DATA_DIR /usr/share/unicode CACHE PATH "Directory of UnicodeData.txt and its companions")
if(NOT EXISTS ${NERIVO_UNICODE_DATA_DIR}/UnicodeData.txt)
  message(FATAL_ERROR "No UnicodeData.txt in ${NERIVO_UNICODE_DATA_DIR}: install the unicode-data package "
                      "or set NERIVO_UNICODE_DATA_DIR")
endif()
if(NERIVO_BUILD_TESTS)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
endif()

find_path(HNSWLIB_INCLUDE_DIR hnswlib/hnswlib.h REQUIRED)
find_path(HOWARD_DATE_INCLUDE_DIR date/date.h REQUIRED)

# The store depends on FTS5; refuse to build against a SQLite without it.
include(CheckCSourceRuns)
set(CMAKE_REQUIRED_INCLUDES ${SQLITE3_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES PkgConfig::SQLITE3)
check_c_source_runs([=[
#include <sqlite3.h>
int main(void) { return sqlite3_compileoption_used("ENABLE_FTS5") ? 0 : 1; }
]=] NERIVO_SQLITE_HAS_FTS5)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT NERIVO_SQLITE_HAS_FTS5)
  message(FATAL_ERROR "The system SQLite was built without FTS5")
endif()

# The PostgreSQL backend (libpq) is built when libpq is there, as a library of
# its own: the Python module loads it only for a postgresql:// URL.
pkg_check_modules(LIBPQ QUIET IMPORTED_TARGET libpq)
if(LIBPQ_FOUND)
  set(NERIVO_POSTGRES_DEFAULT ON)
else()
  set(NERIVO_POSTGRES_DEFAULT OFF)
endif()
option(NERIVO_POSTGRES "Build the PostgreSQL storage backend (needs libpq)" ${NERIVO_POSTGRES_DEFAULT})
if(NERIVO_POSTGRES AND NOT LIBPQ_FOUND)
  message(FATAL_ERROR "NERIVO_POSTGRES is ON but libpq was not found: install libpq-dev or turn it OFF")
endif()
