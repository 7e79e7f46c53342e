# Read by ctest after the discovered tests: the tests that take longest start first, so that a
# run's tail is not one long test on an otherwise idle machine. ctest's own record of the last
# run's times replaces these figures once it has one; a fresh build has none. Each pair is a
# pattern of test names and the seconds such a test takes on a two-core machine.
set(setup_test_costs
  "^RehearseStateTest\\." 60
  "^DigestPackages\\." 40
  "^Points/(KillTest|PowerLossTest)\\." 30
  "^(ClockModesTest|SamplePayloads/PayloadSwapTest|MkpackageTest)\\." 15
  "^PcControlTest\\.BadInputFromThePc" 22
  "^FirmwareUpdateTest\\." 16
  "^LauncherRunTest\\." 10
  "^RehearsalTest\\." 12
  "^PcControlTest\\." 10
  "^DiskTest\\.DestructionWaits" 10
  "^(ToolItemsRunTest|ImageItemsTest|Heads/CraftedHeadTest|Faults/FirmwareFaultTest)\\." 9
  "^(PackageFixture|SetupItemsRunTest|StorageFaultsTest|ExitCodes/FailingProductCheckTest|Options/ConfirmTest)\\." 7
)
foreach(setup_list unit_tests_TESTS e2e_tests_TESTS)
  foreach(setup_test IN LISTS ${setup_list})
    set(setup_rest ${setup_test_costs})
    while(setup_rest)
      list(POP_FRONT setup_rest setup_pattern setup_cost)
      if(setup_test MATCHES "${setup_pattern}")
        set_tests_properties("${setup_test}" PROPERTIES COST ${setup_cost})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()
