# stubs below
