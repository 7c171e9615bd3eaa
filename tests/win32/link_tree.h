#pragma once
// The tree with links in it that the build machine makes before each run of
// these tests (tests/win32/make_link_tree.cmake), as Wine shows it: a
// program under Wine cannot make such a link of its own.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

// The tree's folder, or "" with *why set when this run cannot use it; a
// tree the build made but that is not there is a failure.
inline std::string LinkTreeRoot(std::string* why) {
#ifndef QEL_LINK_TREE
  *why = "no link tree from the build machine";
  return {};
#else
  std::string tree = std::string("Z:") + QEL_LINK_TREE;
  for (char& c : tree)
    if (c == '/') c = '\\';
  const DWORD a = GetFileAttributesA((tree + "\\source\\linked").c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    ADD_FAILURE() << "the link tree is missing: " << tree;
    *why = "no link tree";
    return {};
  }
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *why = "links are not shown as reparse points here";
    return {};
  }
  return tree;
#endif
}

inline bool IsReparsePoint(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}
