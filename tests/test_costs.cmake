# Read by ctest after the discovered tests: the tests that take longest start first, so that a
# run's tail is not one long test on an otherwise idle machine. ctest's own record of the last
# run's times replaces these figures once it has one; a fresh build has none. Each pair is a
# pattern of test names and the seconds such a test takes on a two-core machine.
set(setup_test_costs
  "^RehearseStateTest\\." 40
  "^PcControlTest\\.(BadInputFromThePc|PclinkFollowsTheWholeTwoStageUpdate)" 35
  "^(DigestPackages|ClockModesTest)\\." 30
  "^(InstrumentSocketTest\\.ManyDeviceOpens|FatDiskTest\\.WrittenDisksPassFsck|PackfolderTest\\.LargeFolders)" 25
  "^(FirmwareUpdateTest|Points/KillTest|Points/PowerLossTest)\\." 20
  "^(SamplePayloads/PayloadSwapTest|MkpackageTest|MkpackageOsImageTest)\\." 12
  "^(DiskTest\\.(DestructionWaits|AThreadStillUnpacking)|ItemTest\\.AWriterWhoseDriverDoesNotAnswer)" 10
  "^(SetupItemsRunTest|ToolItemsRunTest|ImageItemsTest|Heads/CraftedHeadTest|Faults/FirmwareFaultTest)\\." 8
  "^PcControlTest\\." 6
  "^RehearsalTest\\." 5
  "^(PackageFixture|LauncherRunTest|StorageFaultsTest|ExitCodes/FailingProductCheckTest|Options/ConfirmTest)\\." 2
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
