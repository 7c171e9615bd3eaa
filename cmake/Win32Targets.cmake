# Win32-only parts: the real OS host, the dialog layer and user interface, and
# the four programs. QEL_KLN2 and QEL_MP differ by one variant source each;
# the _sim programs link the simulated rig in place of the real host.

qel_add_library(qel_drive_win32 DIRS drive/win32 DEPS qel_drive)
target_link_libraries(qel_drive_win32 PUBLIC setupapi cfgmgr32 iphlpapi ws2_32)

qel_add_library(qel_ui_win32 DIRS app/win32 plain/win32 DEPS qel_app qel_drive_win32 qel_sim)
target_link_libraries(qel_ui_win32 PUBLIC comctl32 comdlg32 gdi32 user32 shell32 winmm)

set(QEL_RC ${PROJECT_SOURCE_DIR}/res/qel.rc)
set(QEL_VARIANTS ${PROJECT_SOURCE_DIR}/app/win32/variants)

# qel_add_program(name program_source host_source)
function(qel_add_program name program host)
  if(NOT EXISTS ${QEL_VARIANTS}/${program} OR NOT EXISTS ${QEL_VARIANTS}/${host} OR NOT EXISTS ${QEL_RC})
    return()
  endif()
  add_executable(${name} WIN32 ${QEL_VARIANTS}/${program} ${QEL_VARIANTS}/${host} ${QEL_RC})
  target_link_libraries(${name} PRIVATE qel_ui_win32)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  qel_warnings(${name})
endfunction()

qel_add_program(QEL_KLN2     program_kln2.cpp host_real.cpp)
qel_add_program(QEL_KLN2_sim program_kln2.cpp host_sim.cpp)
qel_add_program(QEL_MP       program_mp.cpp   host_real.cpp)
qel_add_program(QEL_MP_sim   program_mp.cpp   host_sim.cpp)
