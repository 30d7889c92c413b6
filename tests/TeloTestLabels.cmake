# Labels of single test cases, for programs whose cases differ: applied by
# CTest after it has discovered the cases. CTest passes over a name that
# no longer exists, so tests/racecheck.sh fails when a name listed here is
# not among the cases it selects: a renamed case cannot drop out of its
# label unnoticed.
#
#   two-threads  runs the export's or the import's helper thread beside the
#                calling thread (more than one batch), or several reading
#                threads of the streaming reader; tests/racecheck.sh
#                runs these under helgrind

set_tests_properties(
  "Copies/TeloRunLength.EveryEntryHoldsItsTracksValues/ManyBatches  # GetParam() = 500"
  "Copies/TeloRunLength.OneResidualHistogramPerSensorWithTheRecordedResiduals/ManyBatches  # GetParam() = 500"
  "Copies/TeloRunLength.ImportRecreatesSensorsAndTracksAndPrintsItsProgress/ManyBatches  # GetParam() = 500"
  "TeloTrackFile.HostileVariantsAreRefused"
  "TeloTrackFileCheck.CallsFromSeveralThreadsAtOnceEachGetTheirOwnAnswer"
  "TeloTrackFileCheck.ManyFilesAtOnceGiveTheReportsOfSingleChecksInTheirOrder"
  "TeloTrackFileStream.ReadsOnSeveralThreadsInFileOrder"
  PROPERTIES LABELS two-threads)
