# The players' read-me, as the release zip holds it: its form for a screen reader.
add_test(NAME readme_test
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/readme_test.py
                 ${CMAKE_SOURCE_DIR}/scripts/lib/release_zip.py "${CMAKE_SOURCE_DIR}/release/Read me.txt")
set_tests_properties(readme_test PROPERTIES LABELS unit TIMEOUT 60)
