// The main-dialog templates, bitmaps, icon and strings as the programs link
// them (res/qel.rc, QEL_KLN2's form): every control the run code and the
// handlers address by id must be in each layout, with its kind and caption.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "app/win32/main_dialog.h"
#include "res/resource.h"

namespace {

// Builds each dialog template linked into the test program as a real window and reads its controls
// back by id, so a lost id, a wrong kind or a changed caption fails a test. Template owns the
// window from its constructor to its destructor, and QuietProc, by returning FALSE, leaves
// messages to the default dialog handling. The parameterized test takes one Layout at a time and
// checks the window against the shared control table, the numbered slot groups and the layout's
// extra ids. Two plain tests cover the bitmaps, the icon, the title strings and the remaining
// dialogs.
INT_PTR CALLBACK QuietProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

class Template {
 public:
  // The common control classes have to be registered first: the main templates hold a
  // msctls_progress32 control, and a dialog with an unknown control class is not created. A
  // failure leaves hwnd_ null, which the tests check for.
  explicit Template(UINT id) {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    hwnd_ = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), nullptr, QuietProc, 0);
  }
  ~Template() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  HWND hwnd() const { return hwnd_; }
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  std::string Class(int id) const {
    char buf[64] = {};
    if (HWND h = Item(id)) GetClassNameA(h, buf, sizeof buf);
    return buf;
  }
  // Missing and blank controls both give an empty string, so a caller that must tell them apart
  // asks Item first. The text comes back raw, with the ampersands that mark access keys, and is
  // cut at 255 characters.
  std::string Text(int id) const {
    char buf[256] = {};
    if (HWND h = Item(id)) GetWindowTextA(h, buf, sizeof buf);
    return buf;
  }
  // A missing control gives 0, which also fails the checks for WS_DISABLED and SS_BITMAP, since
  // both are nonzero.
  LONG Style(int id) const { return Item(id) ? GetWindowLongA(Item(id), GWL_STYLE) : 0; }

 private:
  HWND hwnd_ = nullptr;
};

struct Control {
  int id;
  const char* cls;      // window class, compared without case
  const char* caption;  // null: not checked
};

// Template 102's table; 153 and 156 hold the same ids elsewhere.
const Control kCommonControls[] = {
    {1001, "Button", "Start"},
    {1096, "Button", "Stop"},
    {1064, "Button", "Report"},
    {1098, "Button", "Card Info"},
    {1095, "Button", "Setting"},
    {1097, "Button", "Enable"},
    {1113, "Button", "Reset Tester Counter"},
    {1118, "Button", "Enable SOUND"},
    {1117, "Button", "Check Device Setting"},
    {2, "Button", "Quit"},
    {1120, "Edit", nullptr},
    {1192, "Button", "Number of DUTs to test"},
    {1004, "Static", nullptr},
    {1008, "msctls_progress32", nullptr},
    {1151, "Static", nullptr},
    {1128, "Static", "Tester Date"},
    {1129, "Static", "Tester Counter"},
    {1084, "Static", nullptr},
    {1150, "Static", "Setting information"},
    {1156, "ComboBox", nullptr},
    {1193, "Static", "Error Code Information:"},
};

struct Layout {
  int layout;
  UINT templateId;
  // Slots the template must hold, counted from the first; the controls of higher slots, up to 16,
  // must be absent.
  int slots;
  std::vector<int> extra;  // ids only this layout has
};

class MainDialogTemplate : public ::testing::TestWithParam<Layout> {};

TEST_P(MainDialogTemplate, HoldsEveryControlOfItsLayout) {
  const Layout& l = GetParam();
  EXPECT_EQ(CQelMpDlg::TemplateForLayout(l.layout), l.templateId);
  Template t(l.templateId);
  ASSERT_NE(t.hwnd(), nullptr) << "template " << l.templateId << " error " << GetLastError();
  for (const Control& c : kCommonControls) {
    ASSERT_NE(t.Item(c.id), nullptr) << "control " << c.id;
    EXPECT_EQ(lstrcmpiA(t.Class(c.id).c_str(), c.cls), 0) << "control " << c.id << " is " << t.Class(c.id);
    if (c.caption) {
      EXPECT_EQ(t.Text(c.id), c.caption) << "control " << c.id;
    }
  }
  EXPECT_EQ(t.Style(1001) & WS_DISABLED, WS_DISABLED) << "Start waits for the first scan";
  // All 16 slots are visited whatever the layout, so surplus controls are caught too. Template 156
  // has 8 slots: for k = 7 controls 1201, 1019, 1074 and 1165 must exist, for k = 8 controls 1202,
  // 1020, 1075 and 1166 must not.
  for (int k = 0; k < 16; ++k) {
    const bool present = k < l.slots;
    for (int id : {1194 + k, 1012 + k, 1067 + k, 1158 + k}) {
      EXPECT_EQ(t.Item(id) != nullptr, present) << "slot " << k + 1 << " control " << id;
    }
    if (!present) continue;
    EXPECT_EQ(t.Text(1194 + k), std::to_string(k + 1));
    EXPECT_EQ(lstrcmpiA(t.Class(1012 + k).c_str(), "Edit"), 0) << "slot caption " << k;
    // The static type is a number in the low style bits, not a flag of its own, so it is masked
    // out and compared whole.
    EXPECT_EQ(t.Style(1067 + k) & SS_TYPEMASK, SS_BITMAP) << "slot picture " << k;
    EXPECT_EQ(t.Style(1158 + k) & SS_TYPEMASK, SS_BITMAP) << "socket indicator " << k;
  }
  for (int id : l.extra) EXPECT_NE(t.Item(id), nullptr) << "control " << id;
}

INSTANTIATE_TEST_SUITE_P(Layouts, MainDialogTemplate,
                         ::testing::Values(Layout{0, 102, 16, {}}, Layout{1, 153, 16, {1130, IDC_PN_NOTE}},
                                           Layout{2, 156, 8, {1130, IDC_PN_NOTE, 1211}}),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           return "Template" + std::to_string(i.param.templateId);
                         });

TEST(MainDialogResources, BitmapsIconAboutBoxAndPopupTitles) {
  HINSTANCE self = GetModuleHandleA(nullptr);
  for (UINT id : {129u, 130u, 135u, 136u, 1002u, 1003u, 1004u, 1005u, 1006u, 1007u, 1008u, 1009u,
                  static_cast<UINT>(IDB_EMPTY)}) {
    // Width and height 0 without LR_DEFAULTSIZE load the bitmap at its own size; the handle
    // belongs to the caller, hence the DeleteObject.
    HANDLE b = LoadImageA(self, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, 0);
    EXPECT_NE(b, nullptr) << "bitmap " << id;
    if (b) DeleteObject(b);
  }
  EXPECT_NE(LoadImageA(self, MAKEINTRESOURCEA(0x80), IMAGE_ICON, 32, 32, 0), nullptr);
  Template about(100);
  EXPECT_NE(about.hwnd(), nullptr);
  // Timer 1 recognises Windows' pop-ups by these exact titles.
  const char* titles[] = {
      "Unsafe Removal of Device", "System Settings Change", "Found New Hardware Wizard",
      "An error occurred during the installation of the device \n\nThe installation failed because a function "
      "driver was not specified for this device instance.\n"};
  for (int i = 0; i < 4; ++i) {
    char buf[512] = {};
    // Ids 102 to 105 follow the order of titles. A string that cannot be loaded leaves the buffer
    // empty and fails the comparison.
    LoadStringA(self, 102 + i, buf, sizeof buf);
    EXPECT_STREQ(buf, titles[i]) << "string " << 102 + i;
  }
}

// The other dialogs by the numbers of their forms: each template and the
// controls the code addresses in it, with a caption to tell them apart.
TEST(DialogTemplates, SelectionPasswordConfigurationHandlerAndResultDialogs) {
  // Within this test it hides the Control declared above; window classes are not compared here.
  struct Control {
    int id;
    const char* text;  // nullptr: any
  };
  struct Case {
    UINT templateId;
    const char* caption;
    std::vector<Control> controls;
  };
  // Captions must match to the character: the trailing space of "Configuration Setting " counts,
  // and "Scan && Test" is the stored text of a button that shows a single ampersand.
  const Case cases[] = {
      {151, nullptr, {{1147, nullptr}, {1149, nullptr}, {1153, "Grid"}, {IDOK, "OK"}}},
      {152, nullptr, {{1147, nullptr}, {1149, nullptr}, {1153, "Grid"}, {1132, "&Supervisor"}, {1133, "INI to VDT"},
                      {1134, "VDT to INI"}, {1135, "&Refresh"}, {1157, nullptr}, {IDOK, "OK"}}},
      {154, nullptr, {{1147, nullptr}, {1149, nullptr}, {1120, nullptr}, {1157, nullptr}, {1183, "Mouse Enable"},
                      {1182, nullptr}}},
      {147, "authentication", {{1120, nullptr}, {IDOK, "OK"}, {IDCANCEL, "Cancel"}}},
      {148, "PASSWORD changing routine", {{1121, nullptr}, {1120, nullptr}, {1143, nullptr}}},
      {137,
       "Configuration Setting ",
       {{1085, nullptr}, {1086, nullptr}, {1087, nullptr}, {1098, nullptr},
        {1122, "Passid,Bootable,Partitionable,FDD"}, {1124, "Passid,Bootable,Partitionable"},
        {1107, "Passid,Bootable"}, {1123, "Bootable"}, {1089, "Scan && Test"}, {1099, "On Every Block"},
        {1137, nullptr}, {1139, nullptr}, {1140, nullptr}, {1138, "&Get Boundary"}, {1141, "&Set Boundary"},
        {1144, "T1:MP only"}, {1145, "T1+T2: MP + QC"}, {1134, "&PASSWORD"}, {1136, "&Change PASSWORD"}}},
      {155, "RS232 Communication", {{1184, nullptr}, {1185, nullptr}, {1186, nullptr}, {1187, nullptr},
                                    {1188, nullptr}, {1189, nullptr}, {1125, nullptr},
                                    {1191, "Manual Select INI File"}}},
      {104, nullptr, {{1065, nullptr}, {1214, "Save To File"}, {IDCANCEL, "Exit"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templateId);
    Template t(c.templateId);
    ASSERT_NE(t.hwnd(), nullptr);
    if (c.caption) {
      char title[128] = {};
      GetWindowTextA(t.hwnd(), title, sizeof title);
      EXPECT_STREQ(title, c.caption);
    }
    for (const Control& k : c.controls) {
      EXPECT_NE(t.Item(k.id), nullptr) << k.id;
      if (k.text) {
        EXPECT_EQ(t.Text(k.id), k.text) << k.id;
      }
    }
  }
}

}  // namespace
