-- The context that testbenches of the VUnit stand-in name in one line.
context vunit_context is
  library vunit_lib;
  use vunit_lib.run_pkg.all;
end context;
