# Win32-only parts: the real OS host, the dialog layer and user interface, and
# the four programs. QEL_KLN2 and QEL_MP differ by one variant source each;
# the _sim programs link the simulated rig in place of the real host.

qel_add_library(qel_drive_win32 DIRS drive/win32 DEPS qel_drive)
target_link_libraries(qel_drive_win32 PUBLIC setupapi cfgmgr32 iphlpapi ws2_32)

# The simulated rig's Win32 side: the _sim programs' storage host, and the
# WNASPI32.DLL of our own that it loads as the product loads an ASPI manager
# (built beside the programs; Wine needs WINEDLLOVERRIDES=wnaspi32=n to take
# it before its own).
qel_add_library(qel_sim_win32 DIRS sim/win32 DEPS qel_sim)
add_library(wnaspi32 SHARED ${PROJECT_SOURCE_DIR}/sim/win32/wnaspi32/wnaspi32.cpp
                            ${PROJECT_SOURCE_DIR}/sim/win32/wnaspi32/wnaspi32.def)
set_target_properties(wnaspi32 PROPERTIES PREFIX "" OUTPUT_NAME WNASPI32
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
qel_warnings(wnaspi32)

qel_add_library(qel_ui_win32 DIRS app/win32 plain/win32 DEPS qel_plain qel_app qel_drive_win32 qel_sim qel_sim_win32)
target_link_libraries(qel_ui_win32 PUBLIC comctl32 comdlg32 gdi32 user32 shell32 winmm)

set(QEL_RC ${PROJECT_SOURCE_DIR}/res/qel.rc)
# The resource compiler reports no dependencies: the templates and id
# headers qel.rc includes are named here (tests/CMakeLists.txt names them
# for the Win32 test program too).
file(GLOB QEL_RC_PARTS ${PROJECT_SOURCE_DIR}/res/*.rc ${PROJECT_SOURCE_DIR}/res/*.h)
set_source_files_properties(${QEL_RC} PROPERTIES OBJECT_DEPENDS "${QEL_RC_PARTS}")
set(QEL_VARIANTS ${PROJECT_SOURCE_DIR}/app/win32/variants)

# qel_add_program(name program_source host_source)
function(qel_add_program name program host)
  if(NOT EXISTS ${QEL_VARIANTS}/${program} OR NOT EXISTS ${QEL_VARIANTS}/${host} OR NOT EXISTS ${QEL_RC})
    return()
  endif()
  # tick_count64_win32.cpp: an object of the program itself (see there).
  add_executable(${name} WIN32 ${QEL_VARIANTS}/${program} ${QEL_VARIANTS}/${host} ${QEL_RC}
                 ${PROJECT_SOURCE_DIR}/drive/win32/core/tick_count64_win32.cpp)
  target_link_libraries(${name} PRIVATE qel_ui_win32)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/res)
  # QEL_MP has its own form of the main-dialog templates (res/main_dialogs.rc).
  if(program STREQUAL "program_mp.cpp")
    target_compile_definitions(${name} PRIVATE QEL_PROGRAM_MP)
  endif()
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  qel_warnings(${name})
  # What ships is stripped; its debug information stays beside it in
  # <program>.exe.debug, which gdb finds through the debug link.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${name}> $<TARGET_FILE_NAME:${name}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${name}>.debug
            $<TARGET_FILE_NAME:${name}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
    VERBATIM)
  # The _sim programs load their rig from QEL_SIM_RIG.ini beside the .exe,
  # and its ASPI manager from WNASPI32.DLL there.
  if(host STREQUAL "host_sim.cpp")
    add_dependencies(${name} wnaspi32)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/sim/rigs/default_rig.ini
              ${CMAKE_BINARY_DIR}/bin/QEL_SIM_RIG.ini)
  endif()
endfunction()

qel_add_program(QEL_KLN2     program_kln2.cpp host_real.cpp)
qel_add_program(QEL_KLN2_sim program_kln2.cpp host_sim.cpp)
qel_add_program(QEL_MP       program_mp.cpp   host_real.cpp)
qel_add_program(QEL_MP_sim   program_mp.cpp   host_sim.cpp)

# The main dialog's window-free decisions, tested on their own so that the
# test does not wait for every library of the user interface.
file(GLOB QEL_UI_LOGIC_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/win32/ui_logic/*_test.cpp)
if(QEL_UI_LOGIC_TESTS)
  add_executable(test_ui_logic ${QEL_UI_LOGIC_TESTS} ${PROJECT_SOURCE_DIR}/app/win32/main_dialog_logic.cpp)
  target_link_libraries(test_ui_logic PRIVATE gtest_main)
  target_include_directories(test_ui_logic PRIVATE ${PROJECT_SOURCE_DIR})
  qel_warnings(test_ui_logic)
  add_test(NAME ui_logic COMMAND test_ui_logic --gtest_color=no)
  set_tests_properties(ui_logic PROPERTIES LABELS "wine" TIMEOUT 120)
endif()

# UI tests under Wine and Xvfb: a probe that drives a running program from
# outside, and the scripts that start the _sim programs on a rig and check
# what their windows show (screenshots land in ui_artifacts/ of the build).
add_executable(ui_probe ${PROJECT_SOURCE_DIR}/tests/win32/ui_probe/ui_probe.cpp)
set_target_properties(ui_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
qel_warnings(ui_probe)
add_executable(make_k480_isp ${PROJECT_SOURCE_DIR}/tests/win32/ui_tools/make_k480_isp.cpp)
target_link_libraries(make_k480_isp PRIVATE qel_sim)
set_target_properties(make_k480_isp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
qel_warnings(make_k480_isp)
file(GLOB QEL_UI_SCRIPTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/win32/ui_test_*.sh)
foreach(script ${QEL_UI_SCRIPTS})
  get_filename_component(test_name ${script} NAME_WE)
  add_test(NAME ${test_name}
    COMMAND sh ${script} ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/ui_artifacts "${CMAKE_CROSSCOMPILING_EMULATOR}")
  # Each UI test has its own Wine prefix and X display (tests/win32/ui_lib.sh):
  # they run side by side. The cost puts them before the quick test programs.
  set_tests_properties(${test_name} PROPERTIES LABELS "wine;ui" TIMEOUT 300 COST 100)
  # Whole production runs (several, and a loop test of three).
  if(test_name STREQUAL "ui_test_production_run")
    set_tests_properties(${test_name} PROPERTIES TIMEOUT 1200 COST 1000)
  endif()
endforeach()
