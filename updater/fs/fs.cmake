# The files of the file-system layer, one list for the program's build and for the Windows core
# tests' own project (tests/windows). Where a concern is two implementations, the build picks the
# one of its system here.
if(WIN32)
  set(_fs_system windows)
else()
  set(_fs_system posix)
endif()
set(packsync_fs_sources
  ${CMAKE_CURRENT_LIST_DIR}/fs_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_files_${_fs_system}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_path_${_fs_system}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replacement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_lock_${_fs_system}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fold_case_${_fs_system}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home_${_fs_system}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_info_${_fs_system}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_pieces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stamp_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_${_fs_system}.cpp
)
# The versions of the program in its folder and their pointer, for the program and the launcher,
# which links nothing else of it.
set(packsync_versions_sources
  ${CMAKE_CURRENT_LIST_DIR}/versions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/versions_${_fs_system}.cpp
)
unset(_fs_system)
