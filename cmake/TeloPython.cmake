# The Python that the program's Dask side and the Python tests run: the
# project's venv (ROOT, numpy, uproot, Dask) when there is one, otherwise the
# system's; -DTELO_PYTHON=... chooses another.
if(NOT TELO_PYTHON)
  if(EXISTS ${PROJECT_SOURCE_DIR}/.venv/bin/python)
    set(TELO_PYTHON ${PROJECT_SOURCE_DIR}/.venv/bin/python)
  else()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(TELO_PYTHON ${Python3_EXECUTABLE})
  endif()
endif()
set(TELO_PYTHON ${TELO_PYTHON} CACHE FILEPATH "Python with ROOT, numpy, uproot and Dask")
