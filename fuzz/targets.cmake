# The fuzz targets, shared by the fuzzing build (fuzz/CMakeLists.txt) and the corpus replay
# in the ordinary test run (tests/fuzz_replay/). Target NAME lives in NAME_fuzz.cpp and its
# seed corpus in corpus/NAME/. A target listed in OSKAVANE_FUZZ_APP_TARGETS also needs the
# application core (it is skipped while that is not there).
set(OSKAVANE_FUZZ_TARGETS
    line_reader
    integer_syntax
    command_dispatch
    target_split
    header_capture
    whole_exchange
    filter_file
)
set(OSKAVANE_FUZZ_APP_TARGETS filter_file)
