-- Test selection for testbenches run by the VUnit stand-in: the generic
-- runner_cfg names the one test to run ("all" for a testbench without tests),
-- and run("name") is true exactly for that test, once.
library std;
use std.env.all;
use std.textio.all;

package run_pkg is
  -- The value a testbench's runner_cfg generic gets when none is given.
  constant runner_cfg_default : string := "all";

  -- Kept for the usual call form test_runner_setup(runner, runner_cfg).
  type runner_sync_t is record
    phase : natural;
  end record;
  signal runner : runner_sync_t := (phase => 0);

  procedure test_runner_setup(signal sync : inout runner_sync_t; runner_cfg : string);
  procedure test_runner_setup(runner_cfg : string);
  -- True on its first call, then false: one pass of the test loop.
  impure function test_suite return boolean;
  -- True exactly when `name` is the selected test, on its first match.
  impure function run(name : string) return boolean;
  -- The selected test's name.
  impure function active_test_case return string;
  -- Fails when the selected test was never reached, else writes the line
  -- test_suite_done to the output and ends the simulation. A run passes only
  -- with that line in its output: a test that ends the simulation before the
  -- cleanup (std.env.finish, or a wait that never ends) does not pass.
  procedure test_runner_cleanup(signal sync : inout runner_sync_t);
  procedure test_runner_cleanup;
  constant test_suite_done : string := "vunit_lib.run_pkg: test suite done";
end package;

package body run_pkg is
  type runner_state_t is protected
    procedure setup(cfg : string);
    impure function next_pass return boolean;
    impure function select_test(name : string) return boolean;
    impure function selected return string;
    impure function reached return boolean;
  end protected;

  type runner_state_t is protected body
    variable selected_name : line := new string'("all");
    variable passes : natural := 0;
    variable matched : boolean := false;

    procedure setup(cfg : string) is
    begin
      deallocate(selected_name);
      selected_name := new string'(cfg);
      passes := 0;
      matched := false;
    end procedure;

    impure function next_pass return boolean is
    begin
      passes := passes + 1;
      return passes = 1;
    end function;

    impure function select_test(name : string) return boolean is
    begin
      if not matched and name = selected_name.all then
        matched := true;
        return true;
      end if;
      return false;
    end function;

    impure function selected return string is
    begin
      return selected_name.all;
    end function;

    impure function reached return boolean is
    begin
      return matched;
    end function;
  end protected body;

  shared variable state : runner_state_t;

  procedure test_runner_setup(runner_cfg : string) is
  begin
    state.setup(runner_cfg);
  end procedure;

  procedure test_runner_setup(signal sync : inout runner_sync_t; runner_cfg : string) is
  begin
    state.setup(runner_cfg);
    sync.phase <= 1;
  end procedure;

  impure function test_suite return boolean is
  begin
    return state.next_pass;
  end function;

  impure function run(name : string) return boolean is
  begin
    return state.select_test(name);
  end function;

  impure function active_test_case return string is
  begin
    return state.selected;
  end function;

  procedure test_runner_cleanup is
    variable l : line;
  begin
    if state.selected /= "all" and not state.reached then
      report "test " & state.selected & " was not found in this testbench" severity failure;
    end if;
    write(l, test_suite_done);
    writeline(output, l);
    finish;
  end procedure;

  procedure test_runner_cleanup(signal sync : inout runner_sync_t) is
  begin
    sync.phase <= 2;
    test_runner_cleanup;
  end procedure;
end package body;
