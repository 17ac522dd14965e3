# Read by CTest before it runs any test (TEST_INCLUDE_FILES of the top
# folder): the tests talk to simulated controllers on loopback, and a
# KOROBOT_CONTROLLER_ADDRESS left in the shell for a robot would send the
# kit there instead. Every test starts without it; a test of the variable
# sets it itself, to a loopback address.
unset(ENV{KOROBOT_CONTROLLER_ADDRESS})
