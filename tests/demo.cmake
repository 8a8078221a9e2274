# Smoke tests of the demo host (examples/vasculon_demo), which loads the
# library with dlopen. Included by tests/CMakeLists.txt, this file registers
# the tests; run with `cmake -P`, it performs one of them (MODE).
if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(TARGET vasculon_demo)
    foreach(mode synthetic user errors)
      add_test(NAME demo_${mode}
        COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DDEMO=$<TARGET_FILE:vasculon_demo>
                -DWORK=${CMAKE_CURRENT_BINARY_DIR}/demo_${mode} -P ${CMAKE_CURRENT_LIST_FILE})
      set_tests_properties(demo_${mode} PROPERTIES TIMEOUT 300)
    endforeach()
  endif()
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Runs the demo; sets rc, out and err in the caller.
macro(run_demo)
  execute_process(COMMAND ${DEMO} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
endmacro()

function(expect_file path bytes)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "missing output ${path}")
  endif()
  file(SIZE ${path} size)
  if(bytes AND NOT size EQUAL bytes)
    message(FATAL_ERROR "${path}: ${size} bytes, expected ${bytes}")
  endif()
endfunction()

function(expect_png path)
  expect_file(${path} "")
  file(READ ${path} signature LIMIT 8 HEX)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${path} is not a PNG (starts ${signature})")
  endif()
endfunction()

# Fails unless the demo failed with status `status` and `pattern` on stderr.
function(expect_failure status pattern)
  run_demo(${ARGN})
  if(NOT rc EQUAL status OR NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "demo ${ARGN}: exit ${rc} (expected ${status}), stderr:\n${err}\n"
                        "expected to match: ${pattern}")
  endif()
endfunction()

if(MODE STREQUAL "synthetic")
  # Generated tubes: the library's progress lines, then a best scale within
  # one step of each tube's true width and a clear contrast to background.
  run_demo(--synthetic-size 64x60x56 --out ${WORK}/out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "demo failed (${rc}):\n${out}\n${err}")
  endif()
  string(FIND "${out}" "Frangi@scale 1\nFrangi@scale 1.25\n" first)
  string(FIND "${out}" "Frangi@scale 3.5\nDone\n" last)
  if(first LESS 0 OR last LESS 0)
    message(FATAL_ERROR "progress lines missing:\n${out}")
  endif()
  math(EXPR bytes "64 * 60 * 56 * 4")
  foreach(name input response scale)
    expect_file(${WORK}/out/${name}.raw ${bytes})
  endforeach()
  expect_png(${WORK}/out/mip.png)

  string(REGEX MATCHALL "\n  (straight|oblique|helix|arc) +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+"
         rows "${out}")
  list(LENGTH rows count)
  if(NOT count EQUAL 6)
    message(FATAL_ERROR "expected 6 tube rows, found ${count}:\n${out}")
  endif()
  foreach(row IN LISTS rows)
    string(REGEX MATCH "([a-z]+) +([0-9.]+) +([0-9.]+) +([0-9.]+) +([0-9.]+)" _ "${row}")
    set(width ${CMAKE_MATCH_2})
    set(best ${CMAKE_MATCH_3})
    set(contrast ${CMAKE_MATCH_5})
    # Both are printed with two decimals: compare them in hundredths.
    string(REPLACE "." "" w100 "${width}")
    string(REPLACE "." "" b100 "${best}")
    math(EXPR diff "${b100} - ${w100}")
    if(diff GREATER 25 OR diff LESS -25 OR contrast LESS 20)
      message(FATAL_ERROR "tube ${CMAKE_MATCH_1}: width ${width}, best scale ${best}, "
                          "contrast ${contrast}:\n${out}")
    endif()
  endforeach()

elseif(MODE STREQUAL "user")
  # A user volume of 12 rows, 10 columns and 8 slices (extents that differ,
  # so a swapped axis shows), written here: a bright line along the columns
  # at row 5, slice 3 on a dark background. Each voxel is four printable bytes
  # that read as a little-endian float: "   ?" = 0.6255, "   <" = 0.0098.
  # Read with its axes swapped, the line would fall apart into dots, whose
  # response is far weaker than a line's.
  string(REPEAT "   <" 12 dark_row)
  string(REPEAT "   <" 5 before)
  string(REPEAT "   <" 6 after)
  set(volume "")
  foreach(k RANGE 7)
    foreach(j RANGE 9)
      if(k EQUAL 3)
        string(APPEND volume "${before}   ?${after}")
      else()
        string(APPEND volume "${dark_row}")
      endif()
    endforeach()
  endforeach()
  file(WRITE ${WORK}/line.raw "${volume}")
  expect_file(${WORK}/line.raw 3840)
  run_demo(--input ${WORK}/line.raw --size 12x10x8 --out ${WORK}/line --sigma-min 0.5
           --sigma-max 1.5 --sigma-step 0.5 --c 0.05)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "demo failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "Frangi@scale 0.5\nFrangi@scale 1\nFrangi@scale 1.5\nDone\n")
    message(FATAL_ERROR "progress lines missing:\n${out}")
  endif()
  if(NOT out MATCHES "maximum ([0-9.e+-]+) at \\(row 5, col [0-9]+, slice 3\\)"
     OR CMAKE_MATCH_1 LESS 0.5)
    message(FATAL_ERROR "no strong response on the line (row 5, slice 3):\n${out}")
  endif()
  foreach(name response scale)
    expect_file(${WORK}/line/${name}.raw 3840)
  endforeach()
  expect_png(${WORK}/line/mip.png)

  # The generated input fed back as a user file gives the same result bits.
  run_demo(--synthetic-size 24x20x16 --out ${WORK}/gen)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "demo failed (${rc}):\n${out}\n${err}")
  endif()
  run_demo(--input ${WORK}/gen/input.raw --size 24x20x16 --out ${WORK}/again)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "demo failed (${rc}):\n${out}\n${err}")
  endif()
  foreach(name response scale)
    file(SHA256 ${WORK}/gen/${name}.raw first)
    file(SHA256 ${WORK}/again/${name}.raw second)
    if(NOT first STREQUAL second)
      message(FATAL_ERROR "${name}.raw differs between the generated run and its input read back")
    endif()
  endforeach()

elseif(MODE STREQUAL "errors")
  file(WRITE ${WORK}/short.raw "0123456789")
  expect_failure(1 "does not exist" --input ${WORK}/missing.raw --size 4x4x4 --out ${WORK}/o)
  expect_failure(1 "expected 256 bytes \\(64 float32 voxels\\), found 10 bytes"
                 --input ${WORK}/short.raw --size 4x4x4 --out ${WORK}/o)
  expect_failure(1 "is a directory" --input ${WORK} --size 4x4x4 --out ${WORK}/o)
  expect_failure(2 "--input needs --size" --input ${WORK}/short.raw)
  expect_failure(2 "--size: expected ROWSxCOLSxSLICES" --input ${WORK}/short.raw --size 4x4)
  expect_failure(2 "--alpha: not a number" --alpha x)
  expect_failure(2 "unknown option '--bogus'" --bogus 1)
  expect_failure(2 "--synthetic-size: 8 is out of range" --synthetic-size 8)
  expect_failure(1 "cannot load the library" --library ${WORK}/none.so)
  # The library refuses a step that never advances; the demo reports its exception.
  expect_failure(1 "the filter failed: .*sigma_step"
                 --synthetic-size 16 --sigma-step 0 --out ${WORK}/o)
  if(EXISTS ${WORK}/o/response.raw)
    message(FATAL_ERROR "a failed run wrote response.raw")
  endif()
  run_demo(--help)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "--sigma-min")
    message(FATAL_ERROR "--help: exit ${rc}\n${out}")
  endif()
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
