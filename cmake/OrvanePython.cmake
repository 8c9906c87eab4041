# The one Python of the build, for every test that runs a Python script
# (pytest, the DLL checks, the Wine and emulation tests): Python3::Interpreter.
# Debian's python3-* packages (pytest, pefile, unicorn) are installed for
# /usr/bin/python3 only, while another python3 (pyenv, a virtual
# environment) may come first on PATH; so that one is taken unless
# -DPython3_EXECUTABLE=... names another.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python that runs the tests")
endif()
find_package(Python3 3.8 REQUIRED COMPONENTS Interpreter)
