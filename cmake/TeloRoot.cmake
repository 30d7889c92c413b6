# Finds ROOT 6 and takes over the C++ standard it was built with.
find_package(ROOT 6 CONFIG REQUIRED COMPONENTS Core RIO Tree Hist MathCore)

if(DEFINED ROOT_CXX_STANDARD AND ROOT_CXX_STANDARD)
  set(TELO_CXX_STANDARD ${ROOT_CXX_STANDARD})
elseif(ROOT_CXX_FLAGS MATCHES "-std=c\\+\\+([0-9]+)")
  set(TELO_CXX_STANDARD ${CMAKE_MATCH_1})
else()
  set(TELO_CXX_STANDARD 17)
endif()
set(CMAKE_CXX_STANDARD ${TELO_CXX_STANDARD})
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
message(STATUS "Telo: ROOT ${ROOT_VERSION} from ${ROOT_DIR}, C++${TELO_CXX_STANDARD}")

# ROOT's suppression files for its own global allocations.
find_file(TELO_ROOT_LSAN_SUPP lsan-root.supp
  HINTS ${ROOT_DIR}/../etc ${ROOT_DIR}/../../../etc/root ${ROOT_DIR}/../../etc/root
  NO_DEFAULT_PATH)
find_file(TELO_ROOT_VALGRIND_SUPP valgrind-root.supp
  HINTS ${ROOT_DIR}/../etc ${ROOT_DIR}/../../../etc/root ${ROOT_DIR}/../../etc/root
  NO_DEFAULT_PATH)
