// comctl32's header control ("SysHeader32") and list view ("SysListView32"): styles,
// messages, notifications and records, with their documented values.
#pragma once
#include "platform/gdi/WinGdi.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/window/WinUser.h"

namespace win {

// The common controls' notification codes.
constexpr UINT NM_CLICK = 0u - 2u;
// The codes count down from zero in unsigned arithmetic, so 0u - 3u wraps to 0xFFFFFFFD. Compare
// them as UINT; held in a signed int, the same code reads as -3.
constexpr UINT NM_DBLCLK = 0u - 3u;
constexpr UINT NM_RETURN = 0u - 4u;
constexpr UINT NM_RCLICK = 0u - 5u;
constexpr UINT NM_RDBLCLK = 0u - 6u;
constexpr UINT NM_SETFOCUS = 0u - 7u;
constexpr UINT NM_KILLFOCUS = 0u - 8u;

// Declared inline const, so every source file that includes this header shares one pointer object
// instead of getting its own.
inline const LPCWSTR WC_HEADERW = u"SysHeader32";
inline const LPCWSTR WC_LISTVIEWW = u"SysListView32";

// Header control.
constexpr DWORD HDS_HORZ = 0x0000;
constexpr DWORD HDS_BUTTONS = 0x0002;
constexpr DWORD HDS_HOTTRACK = 0x0004;
constexpr DWORD HDS_HIDDEN = 0x0008;
constexpr DWORD HDS_DRAGDROP = 0x0040;
constexpr DWORD HDS_FULLDRAG = 0x0080;
constexpr DWORD HDS_FLAT = 0x0200;

constexpr UINT HDI_WIDTH = 0x0001;
// Shares its bit with HDI_WIDTH because both select the single field cxy; the direction the header
// runs in decides which size that is.
constexpr UINT HDI_HEIGHT = HDI_WIDTH;
constexpr UINT HDI_TEXT = 0x0002;
constexpr UINT HDI_FORMAT = 0x0004;
constexpr UINT HDI_LPARAM = 0x0008;
constexpr UINT HDI_BITMAP = 0x0010;
constexpr UINT HDI_IMAGE = 0x0020;
constexpr UINT HDI_ORDER = 0x0080;

constexpr int HDF_LEFT = 0x0000;
constexpr int HDF_RIGHT = 0x0001;
constexpr int HDF_CENTER = 0x0002;
// Alignment is a two-bit number, not a pair of flags. Mask first and then compare, because left is
// zero and no bit test can find it.
constexpr int HDF_JUSTIFYMASK = 0x0003;
constexpr int HDF_SORTDOWN = 0x0200;
constexpr int HDF_SORTUP = 0x0400;
constexpr int HDF_IMAGE = 0x0800;
constexpr int HDF_BITMAP_ON_RIGHT = 0x1000;
constexpr int HDF_BITMAP = 0x2000;
constexpr int HDF_STRING = 0x4000;
constexpr int HDF_OWNERDRAW = 0x8000;

// One record serves inserting, reading and changing a header item. Only the fields named in mask
// count, so a field filled in without its HDI_ bit is ignored. To read text, the caller supplies
// the buffer in pszText and its size in characters in cchTextMax.
struct HDITEMW {
    UINT mask;
    int cxy;
    LPWSTR pszText;
    HBITMAP hbm;
    int cchTextMax;
    int fmt;
    LPARAM lParam;
    int iImage;
    int iOrder;
    UINT type;
    void* pvFilter;
    UINT state;
};
using LPHDITEMW = HDITEMW*;

// Both pointers belong to the caller and must stay valid during HDM_LAYOUT: prc brings in the
// space available, and pwpos receives the position the header should take.
struct HDLAYOUT {
    RECT* prc;
    WINDOWPOS* pwpos;
};

constexpr UINT HHT_NOWHERE = 0x0001;
constexpr UINT HHT_ONHEADER = 0x0002;
constexpr UINT HHT_ONDIVIDER = 0x0004;
constexpr UINT HHT_ONDIVOPEN = 0x0008;
constexpr UINT HHT_ABOVE = 0x0100;
constexpr UINT HHT_BELOW = 0x0200;
constexpr UINT HHT_TORIGHT = 0x0400;
constexpr UINT HHT_TOLEFT = 0x0800;

// The caller sets pt, in the header's client coordinates; flags and iItem are the answer.
struct HDHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
};

constexpr UINT HDM_FIRST = 0x1200;
constexpr UINT HDM_GETITEMCOUNT = HDM_FIRST + 0;
constexpr UINT HDM_DELETEITEM = HDM_FIRST + 2;
constexpr UINT HDM_LAYOUT = HDM_FIRST + 5;
constexpr UINT HDM_HITTEST = HDM_FIRST + 6;
constexpr UINT HDM_GETITEMRECT = HDM_FIRST + 7;
constexpr UINT HDM_INSERTITEMW = HDM_FIRST + 10;
constexpr UINT HDM_GETITEMW = HDM_FIRST + 11;
constexpr UINT HDM_SETITEMW = HDM_FIRST + 12;

// Header notifications also count down with wraparound: HDN_ITEMCLICKW is 0u - 322u. A larger
// offset therefore gives a smaller code, which matters to any range test.
constexpr UINT HDN_FIRST = 0u - 300u;
constexpr UINT HDN_ITEMCHANGINGW = HDN_FIRST - 20;
constexpr UINT HDN_ITEMCHANGEDW = HDN_FIRST - 21;
constexpr UINT HDN_ITEMCLICKW = HDN_FIRST - 22;
constexpr UINT HDN_ITEMDBLCLICKW = HDN_FIRST - 23;
constexpr UINT HDN_DIVIDERDBLCLICKW = HDN_FIRST - 25;
constexpr UINT HDN_BEGINTRACKW = HDN_FIRST - 26;
constexpr UINT HDN_ENDTRACKW = HDN_FIRST - 27;
constexpr UINT HDN_TRACKW = HDN_FIRST - 28;

// hdr has to stay the first field. WM_NOTIFY delivers an NMHDR pointer, and the receiver casts it
// to this type once it has seen the code.
struct NMHEADERW {
    NMHDR hdr;
    int iItem;
    int iButton;
    HDITEMW* pitem;
};

// List view.
constexpr DWORD LVS_ICON = 0x0000;
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SMALLICON = 0x0002;
constexpr DWORD LVS_LIST = 0x0003;
// The view is a number from 0 to 3 in the low two bits. Testing LVS_REPORT alone with & would also
// accept LVS_LIST, since 3 & 1 is 1, so mask with this and compare for equality.
constexpr DWORD LVS_TYPEMASK = 0x0003;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
constexpr DWORD LVS_NOSORTHEADER = 0x8000;

constexpr DWORD LVS_EX_GRIDLINES = 0x00000001;
constexpr DWORD LVS_EX_CHECKBOXES = 0x00000004;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x00000020;
constexpr DWORD LVS_EX_LABELTIP = 0x00004000;
constexpr DWORD LVS_EX_DOUBLEBUFFER = 0x00010000;

// Messages are offsets from this base. The highest offset here, 175, gives 0x10AF, which stays
// below the header control's range at 0x1200.
constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_GETIMAGELIST = LVM_FIRST + 2;
constexpr UINT LVM_SETIMAGELIST = LVM_FIRST + 3;
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
constexpr UINT LVM_GETITEMRECT = LVM_FIRST + 14;
constexpr UINT LVM_HITTEST = LVM_FIRST + 18;
constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
constexpr UINT LVM_GETHEADER = LVM_FIRST + 31;
constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
constexpr UINT LVM_SORTITEMS = LVM_FIRST + 48;
constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
constexpr UINT LVM_GETSUBITEMRECT = LVM_FIRST + 56;
constexpr UINT LVM_SUBITEMHITTEST = LVM_FIRST + 57;
constexpr UINT LVM_GETSELECTIONMARK = LVM_FIRST + 66;
constexpr UINT LVM_SETSELECTIONMARK = LVM_FIRST + 67;
constexpr UINT LVM_GETITEMW = LVM_FIRST + 75;
constexpr UINT LVM_SETITEMW = LVM_FIRST + 76;
constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;
constexpr UINT LVM_SORTITEMSEX = LVM_FIRST + 81;
constexpr UINT LVM_FINDITEMW = LVM_FIRST + 83;
constexpr UINT LVM_GETGROUPSTATE = LVM_FIRST + 92;
constexpr UINT LVM_GETCOLUMNW = LVM_FIRST + 95;
constexpr UINT LVM_SETCOLUMNW = LVM_FIRST + 96;
constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;
constexpr UINT LVM_GETGROUPRECT = LVM_FIRST + 98;
constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;
constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;
constexpr UINT LVM_INSERTGROUP = LVM_FIRST + 145;
constexpr UINT LVM_SETGROUPINFO = LVM_FIRST + 147;
constexpr UINT LVM_GETGROUPINFO = LVM_FIRST + 149;
constexpr UINT LVM_REMOVEGROUP = LVM_FIRST + 150;
constexpr UINT LVM_GETGROUPCOUNT = LVM_FIRST + 152;
constexpr UINT LVM_GETGROUPINFOBYINDEX = LVM_FIRST + 153;
constexpr UINT LVM_ENABLEGROUPVIEW = LVM_FIRST + 157;
constexpr UINT LVM_SORTGROUPS = LVM_FIRST + 158;
constexpr UINT LVM_REMOVEALLGROUPS = LVM_FIRST + 160;
constexpr UINT LVM_HASGROUP = LVM_FIRST + 161;
constexpr UINT LVM_ISGROUPVIEWENABLED = LVM_FIRST + 175;

// These numbers are also used as indexes into the list's images array in the layout and painting
// code.
constexpr WPARAM LVSIL_NORMAL = 0;
constexpr WPARAM LVSIL_SMALL = 1;
constexpr WPARAM LVSIL_STATE = 2;
constexpr WPARAM LVSIL_GROUPHEADER = 3;

// Columns.
constexpr UINT LVCF_FMT = 0x0001;
constexpr UINT LVCF_WIDTH = 0x0002;
constexpr UINT LVCF_TEXT = 0x0004;
constexpr UINT LVCF_SUBITEM = 0x0008;
constexpr UINT LVCF_IMAGE = 0x0010;
constexpr UINT LVCF_ORDER = 0x0020;
constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVCFMT_RIGHT = 0x0001;
constexpr int LVCFMT_CENTER = 0x0002;
constexpr int LVCFMT_JUSTIFYMASK = 0x0003;
// Negative widths are requests rather than pixel counts, so they must be recognised before a width
// is used in arithmetic.
constexpr int LVSCW_AUTOSIZE = -1;
constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;

// As with header items, mask says which fields count. iSubItem names the text a column shows and
// is independent of where the column stands, so the painting looks text up by subitem and not by
// column position.
struct LVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
    int iImage;
    int iOrder;
    int cxMin;
    int cxDefault;
    int cxIdeal;
};

// Items.
constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;
constexpr UINT LVIF_INDENT = 0x0010;
constexpr UINT LVIF_GROUPID = 0x0100;
constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;
constexpr UINT LVIS_CUT = 0x0004;
constexpr UINT LVIS_DROPHILITED = 0x0008;
constexpr UINT LVIS_OVERLAYMASK = 0x0F00;
// Bits 12 to 15 hold a one-based image number, with 0 meaning no state image. With check boxes, 1
// is an empty box and 2 a checked one.
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
// Moves an image number into the state bits: 2 becomes 0x2000, and the painting shifts it back by
// 12. Numbers above 15 run past LVIS_STATEIMAGEMASK.
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }
constexpr int I_GROUPIDCALLBACK = -1;
// A row whose group id matches no group gets no place in group view: the layout leaves its top at
// kLvHidden.
constexpr int I_GROUPIDNONE = -2;

// mask selects the fields, and stateMask selects the bits within state. A stateMask of
// LVIS_SELECTED with state 0 clears the selection and leaves the focus bit alone.
struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
    int iGroupId;
    UINT cColumns;
    UINT* puColumns;
    int* piColFmt;
    int iGroup;
};

constexpr UINT LVNI_ALL = 0x0000;
constexpr UINT LVNI_FOCUSED = 0x0001;
constexpr UINT LVNI_SELECTED = 0x0002;

// The caller puts one of these into the left field of the rectangle passed with LVM_GETITEMRECT,
// and the answer overwrites it.
constexpr int LVIR_BOUNDS = 0;
constexpr int LVIR_ICON = 1;
constexpr int LVIR_LABEL = 2;
constexpr int LVIR_SELECTBOUNDS = 3;

constexpr UINT LVHT_NOWHERE = 0x00000001;
constexpr UINT LVHT_ONITEMICON = 0x00000002;
constexpr UINT LVHT_ONITEMLABEL = 0x00000004;
constexpr UINT LVHT_ONITEMSTATEICON = 0x00000008;
constexpr UINT LVHT_ONITEM = LVHT_ONITEMICON | LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON;
// Has the same value as LVHT_ONITEMSTATEICON, so the flag alone is ambiguous. iItem settles it:
// LvHitTest leaves it at -1 for a point above the client area and sets a row for a state icon.
constexpr UINT LVHT_ABOVE = 0x00000008;
constexpr UINT LVHT_BELOW = 0x00000010;
constexpr UINT LVHT_TORIGHT = 0x00000020;
constexpr UINT LVHT_TOLEFT = 0x00000040;
constexpr UINT LVHT_EX_GROUP_HEADER = 0x10000000;
constexpr UINT LVHT_EX_GROUP_FOOTER = 0x20000000;
constexpr UINT LVHT_EX_GROUP_COLLAPSE = 0x40000000;
// Uses the top bit, so hit flags have to be kept in an unsigned type.
constexpr UINT LVHT_EX_GROUP_BACKGROUND = 0x80000000;

// pt is the input, and LvHitTest overwrites all the rest. The iGroup it stores is a position in
// the list's groups, not a group id.
struct LVHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
    int iSubItem;
    int iGroup;
};

constexpr UINT LVFI_PARAM = 0x0001;
constexpr UINT LVFI_STRING = 0x0002;
constexpr UINT LVFI_PARTIAL = 0x0008;
constexpr UINT LVFI_WRAP = 0x0020;

// flags decides which of the other fields take part in the search; psz is read for a text search
// and lParam for a search by value.
struct LVFINDINFOW {
    UINT flags;
    LPCWSTR psz;
    LPARAM lParam;
    POINT pt;
    UINT vkDirection;
};

using PFNLVCOMPARE = int (*)(LPARAM first, LPARAM second, LPARAM sortData);
using PFNLVGROUPCOMPARE = int (*)(int firstGroupId, int secondGroupId, void* sortData);

// Groups.
constexpr UINT LVGF_NONE = 0x00000000;
constexpr UINT LVGF_HEADER = 0x00000001;
constexpr UINT LVGF_FOOTER = 0x00000002;
constexpr UINT LVGF_STATE = 0x00000004;
constexpr UINT LVGF_ALIGN = 0x00000008;
constexpr UINT LVGF_GROUPID = 0x00000010;
constexpr UINT LVGF_SUBTITLE = 0x00000100;
constexpr UINT LVGF_TASK = 0x00000200;
constexpr UINT LVGF_DESCRIPTIONTOP = 0x00000400;
constexpr UINT LVGF_DESCRIPTIONBOTTOM = 0x00000800;
constexpr UINT LVGF_TITLEIMAGE = 0x00001000;
constexpr UINT LVGF_ITEMS = 0x00004000;

// Being zero, this is the absence of the other states and cannot be tested with &.
constexpr UINT LVGS_NORMAL = 0x00000000;
// Independent of LVGS_COLLAPSIBLE: this bit removes the rows and footer from the layout, while the
// other only adds the button. A group can be collapsed without having a button.
constexpr UINT LVGS_COLLAPSED = 0x00000001;
constexpr UINT LVGS_HIDDEN = 0x00000002;
constexpr UINT LVGS_NOHEADER = 0x00000004;
constexpr UINT LVGS_COLLAPSIBLE = 0x00000008;
constexpr UINT LVGS_FOCUSED = 0x00000010;
constexpr UINT LVGS_SELECTED = 0x00000020;

// Header and footer alignment use separate bits and are combined: 0x02 | 0x20 centres the header
// and puts the footer on the right. If both centre and right are set for one part, the layout and
// painting choose centre.
constexpr UINT LVGA_HEADER_LEFT = 0x00000001;
constexpr UINT LVGA_HEADER_CENTER = 0x00000002;
constexpr UINT LVGA_HEADER_RIGHT = 0x00000004;
constexpr UINT LVGA_FOOTER_LEFT = 0x00000008;
constexpr UINT LVGA_FOOTER_CENTER = 0x00000010;
constexpr UINT LVGA_FOOTER_RIGHT = 0x00000020;

// Passed in the top field of the rectangle given to LVM_GETGROUPRECT, which then receives the
// result.
constexpr LONG LVGGR_GROUP = 0;
constexpr LONG LVGGR_HEADER = 1;
constexpr LONG LVGGR_LABEL = 2;
constexpr LONG LVGGR_SUBSETLINK = 3;

// The caller sets cbSize to the size of this record before sending it. mask selects fields and
// stateMask selects state bits, as for items, and each text pointer has its own character count
// beside it.
struct LVGROUP {
    UINT cbSize;
    UINT mask;
    LPWSTR pszHeader;
    int cchHeader;
    LPWSTR pszFooter;
    int cchFooter;
    int iGroupId;
    UINT stateMask;
    UINT state;
    UINT uAlign;
    LPWSTR pszSubtitle;
    UINT cchSubtitle;
    LPWSTR pszTask;
    UINT cchTask;
    LPWSTR pszDescriptionTop;
    UINT cchDescriptionTop;
    LPWSTR pszDescriptionBottom;
    UINT cchDescriptionBottom;
    int iTitleImage;
    int iExtendedImage;
    int iFirstItem;
    UINT cItems;
    LPWSTR pszSubsetTitle;
    UINT cchSubsetTitle;
};

// Notifications.
constexpr UINT LVN_FIRST = 0u - 100u;
constexpr UINT LVN_ITEMCHANGING = LVN_FIRST - 0;
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;
constexpr UINT LVN_DELETEITEM = LVN_FIRST - 3;
constexpr UINT LVN_COLUMNCLICK = LVN_FIRST - 8;
constexpr UINT LVN_KEYDOWN = LVN_FIRST - 55;
constexpr UINT LVN_LINKCLICK = LVN_FIRST - 84;

struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};

// Repeats the fields of NMLISTVIEW in the same order up to lParam and adds uKeyFlags, so the two
// layouts must be kept in step.
struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
};
constexpr UINT LVKF_ALT = 0x0001;
constexpr UINT LVKF_CONTROL = 0x0002;
constexpr UINT LVKF_SHIFT = 0x0004;

struct NMLVKEYDOWN {
    NMHDR hdr;
    WORD wVKey;
    UINT flags;
};

// LITEM stores its strings inline, so these sizes are part of its binary layout. The second comes
// to 2084 characters, which makes each record more than 4 KB.
constexpr int MAX_LINKID_TEXT = 48;
constexpr int L_MAX_URL_LENGTH = 2048 + 32 + 4;
struct LITEM {
    UINT mask;
    int iLink;
    UINT state;
    UINT stateMask;
    WCHAR szID[MAX_LINKID_TEXT];
    WCHAR szUrl[L_MAX_URL_LENGTH];
};

// The link record is embedded by value, so its strings live only as long as the notification; a
// handler that needs the URL later has to copy it.
struct NMLVLINK {
    NMHDR hdr;
    LITEM link;
    int iItem;
    int iSubItem;
};

}  // namespace win
