# Makes the folder tree with links in it that the Win32 tests walk, copy and
# empty: Wine shows the build machine's symbolic links to its programs as
# reparse points, but a program under Wine cannot make one. Run before each
# test run (the emptying tests remove links), and once at configure time.
#   cmake -DTREE=<folder> -P make_link_tree.cmake
if(NOT TREE)
  message(FATAL_ERROR "TREE not set")
endif()
file(REMOVE_RECURSE ${TREE})
# A copy source: a linked folder to walk, and deeper down a link back into it.
file(WRITE ${TREE}/source/a.txt "a")
file(WRITE ${TREE}/source/sub/c.txt "c")
file(WRITE ${TREE}/elsewhere/b.txt "b")
file(CREATE_LINK ${TREE}/elsewhere ${TREE}/source/linked SYMBOLIC)
file(CREATE_LINK ${TREE}/source ${TREE}/source/sub/back SYMBOLIC)
# A folder to empty holding a link to files that must survive, and a folder
# that is itself such a link.
file(WRITE ${TREE}/outside/precious.txt "p")
file(WRITE ${TREE}/temp/plain.txt "t")
file(CREATE_LINK ${TREE}/outside ${TREE}/temp/link SYMBOLIC)
file(CREATE_LINK ${TREE}/outside ${TREE}/templink SYMBOLIC)
# A start folder and a link leading into it.
file(MAKE_DIRECTORY ${TREE}/start/QEL)
file(CREATE_LINK ${TREE}/start/QEL ${TREE}/startlink SYMBOLIC)
