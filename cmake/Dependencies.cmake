# System libraries, installed by scripts/setup.sh from the distribution's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(TBB REQUIRED COMPONENTS tbb)
find_package(simdjson REQUIRED)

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
