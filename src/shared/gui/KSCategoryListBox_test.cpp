#include "shared/gui/KSCategoryListBox.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/gdi/Rect.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr UINT kListId = 100;
// Rows 16 pixels high: the boxes are 13 pixels square, at x 3 (headers) or 16 (items), y 1.
constexpr int kRowHeight = 16;
constexpr int kBoxSide = kRowHeight - 3;
// The styles of the client's Manage dialog.
constexpr DWORD kManageStyles = LBS_NOTIFY | LBS_SORT | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class CategoryListBox : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // A regular face, as a dialog's font is (the system font is bold already).
        m_font = CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Sans");
        ASSERT_NE(m_font, nullptr);
        ASSERT_TRUE(m_parent.CreateEx(0, nullptr, u"Manage", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 320, 380,
                                      nullptr, nullptr));
    }
    void TearDown() override {
        m_box.reset();
        m_parent.DestroyWindow();
        mfc::CWnd::DeleteTempMap();
        if (m_font) DeleteObject(ToGdiObj(m_font));
        HeadlessWindows::TearDown();
    }

    CKSCategoryListBox& Make(BOOL checkBoxes, DWORD styles = kManageStyles) {
        m_box.reset();
        m_box = std::make_unique<CKSCategoryListBox>(checkBoxes);
        EXPECT_TRUE(m_box->Create(WS_CHILD | WS_VISIBLE | styles, mfc::CRect(0, 0, 240, 320), &m_parent, kListId));
        m_box->SetFont(m_font, FALSE);
        m_box->SetItemHeight(0, kRowHeight);
        return *m_box;
    }

    // The rows as the user reads them: headers as they are, items indented by two spaces.
    std::vector<std::u16string> Rows() const {
        std::vector<std::u16string> rows;
        for (int i = 0; i < m_box->GetCount(); ++i) {
            std::u16string text(static_cast<std::size_t>(m_box->GetTextLen(i)) + 1, u'\0');
            m_box->GetText(i, text.data());
            text.pop_back();
            rows.push_back(m_box->IsCategoryHeader(i) ? text : u"  " + text);
        }
        return rows;
    }

    // Every category's header row holds its name and is followed by its items' rows when
    // expanded, each row answering its category and index.
    void ExpectModelMatchesRows() const {
        int listed = 0;
        for (int n = 0; n < m_box->GetCategoryCount(); ++n) {
            const WCHAR* name = m_box->GetCategoryName(n, FALSE);
            ASSERT_NE(name, nullptr);
            SCOPED_TRACE(Narrow(name));
            const int header = m_box->GetCategoryIndex(name);
            ASSERT_GE(header, 0);
            ASSERT_TRUE(m_box->IsCategoryListed(name));
            EXPECT_TRUE(m_box->IsCategoryHeader(header));
            EXPECT_EQ(std::u16string(m_box->GetCategoryName(header, TRUE)), name);
            EXPECT_EQ(Rows()[static_cast<std::size_t>(header)], name);
            const int shown = m_box->IsCategoryExpanded(name) ? m_box->GetCategoryItemCount(name) : 0;
            for (int i = 0; i < shown; ++i) {
                const int row = header + 1 + i;
                ASSERT_LT(row, m_box->GetCount());
                EXPECT_EQ(std::u16string(m_box->GetCategoryName(row, TRUE)), name) << row;
                EXPECT_EQ(m_box->GetIndexInCategory(row), i);
                EXPECT_EQ(Rows()[static_cast<std::size_t>(row)], u"  " + std::u16string(m_box->GetCategoryItemText(name, i)));
            }
            listed += 1 + shown;
        }
        EXPECT_EQ(listed, m_box->GetCount());
    }

    // A point of the list box's client area on the screen, where the input drivers work.
    POINT OnScreen(int x, int y) const {
        POINT p{x, y};
        ClientToScreen(m_box->m_hWnd, &p);
        return p;
    }
    void ClickAt(int x, int y) const {
        const POINT p = OnScreen(x, y);
        win::test::Click(p.x, p.y);
    }
    void DoubleClickAt(int x, int y) const {
        const POINT p = OnScreen(x, y);
        win::test::DoubleClick(p.x, p.y);
    }
    // The centre of a row's box: the header's, or an item's indented one.
    static POINT BoxCentre(int row, bool itemRow) {
        return {3 + (itemRow ? kBoxSide : 0) + kBoxSide / 2, row * kRowHeight + 1 + kBoxSide / 2};
    }

    void Repaint() const {
        m_box->Invalidate(TRUE);
        m_box->UpdateWindow();
        Pump();
    }
    COLORREF Pixel(int x, int y) const { return win::test::WindowPixel(m_box->m_hWnd, x, y); }
    // Pixels that are not the window's colour: in a rectangle, or in a row from x to x.
    int InkInRect(int left, int top, int right, int bottom) const {
        int ink = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) ink += Pixel(x, y) != GetSysColor(COLOR_WINDOW);
        return ink;
    }
    int InkIn(int row, int fromX, int toX) const { return InkInRect(fromX, row * kRowHeight, toX, (row + 1) * kRowHeight); }
    int FirstInkColumn(int row) const {
        for (int x = 0; x < 240; ++x)
            for (int y = row * kRowHeight; y < (row + 1) * kRowHeight; ++y)
                if (Pixel(x, y) != GetSysColor(COLOR_WINDOW)) return x;
        return -1;
    }

    HFONT m_font = nullptr;
    mfc::CWnd m_parent;
    std::unique_ptr<CKSCategoryListBox> m_box;
};

using Rows_t = std::vector<std::u16string>;

// With LBS_SORT a header goes before the first category that sorts after it, ignoring case, and
// after the item rows of the one before; without it headers come in the order added. The names
// themselves stay in code-unit order.
TEST_F(CategoryListBox, HeadersFollowTheSortStyle) {
    struct Case {
        DWORD styles;
        std::vector<const char16_t*> added;
        Rows_t rows;
        Rows_t names;   // GetCategoryName(n, FALSE) for n = 0, 1, ...
    };
    const Case cases[] = {
        {kManageStyles, {u"Beta", u"Alpha", u"Alpha2"}, {u"Alpha", u"Alpha2", u"Beta"}, {u"Alpha", u"Alpha2", u"Beta"}},
        {kManageStyles & ~LBS_SORT, {u"Beta", u"Alpha", u"Alpha2"}, {u"Beta", u"Alpha", u"Alpha2"},
         {u"Alpha", u"Alpha2", u"Beta"}},
        {kManageStyles, {u"gamma", u"beta", u"Alpha", u"ALPHA2"}, {u"Alpha", u"ALPHA2", u"beta", u"gamma"},
         {u"ALPHA2", u"Alpha", u"beta", u"gamma"}},
        // Names equal but for case: the later one goes after the earlier.
        {kManageStyles, {u"Beta", u"alpha", u"Alpha"}, {u"alpha", u"Alpha", u"Beta"}, {u"Alpha", u"Beta", u"alpha"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.rows.front()) + (c.styles & LBS_SORT ? " sorted" : " unsorted"));
        CKSCategoryListBox& box = Make(FALSE, c.styles);
        for (const char16_t* name : c.added) ASSERT_EQ(box.AddCategory(name), S_OK);
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(box.GetCategoryCount(), static_cast<int>(c.added.size()));
        for (std::size_t n = 0; n < c.names.size(); ++n) EXPECT_EQ(std::u16string(box.GetCategoryName(static_cast<int>(n), FALSE)), c.names[n]);
        EXPECT_EQ(box.GetCategoryName(static_cast<int>(c.names.size()), FALSE), nullptr);
        for (const char16_t* name : c.added) EXPECT_FALSE(box.IsCategoryExpanded(name));
        ExpectModelMatchesRows();
    }

    // Between expanded categories a new header lands after the item rows above it.
    CKSCategoryListBox& box = Make(FALSE);
    for (auto [category, item] : {std::pair{u"Alpha", u"a1"}, {u"Alpha", u"a2"}, {u"Gamma", u"g1"}})
        box.AddCategoryItem(category, item, 0);
    ASSERT_EQ(box.ExpandCategory(u"Alpha", TRUE), S_OK);
    ASSERT_EQ(box.ExpandCategory(u"Gamma", TRUE), S_OK);
    ASSERT_EQ(box.AddCategory(u"Beta"), S_OK);
    EXPECT_EQ(Rows(), (Rows_t{u"Alpha", u"  a1", u"  a2", u"Beta", u"Gamma", u"  g1"}));
    EXPECT_EQ(box.GetCategoryIndex(u"Beta"), 3);
    EXPECT_EQ(box.GetCategoryIndex(u"Gamma"), 4);
    ExpectModelMatchesRows();
}

TEST_F(CategoryListBox, NamesAreCheckedAndCaseMakesADifferentCategory) {
    CKSCategoryListBox& box = Make(FALSE);
    EXPECT_EQ(box.AddCategory(nullptr), E_POINTER);
    EXPECT_EQ(box.AddCategory(u""), E_INVALIDARG);
    EXPECT_EQ(box.AddCategory(u"Alpha"), S_OK);
    EXPECT_EQ(box.AddCategory(u"Alpha"), E_INVALIDARG);
    EXPECT_EQ(box.AddCategory(u"alpha"), S_OK);
    EXPECT_EQ(box.AddCategoryItem(nullptr, u"x", 0), -1);
    EXPECT_EQ(box.AddCategoryItem(u"", u"x", 0), -1);
    EXPECT_EQ(box.AddCategoryItem(u"Alpha", nullptr, 0), -1);
    EXPECT_EQ(box.GetCategoryCount(), 2);
    EXPECT_EQ(box.GetCount(), 2);
    EXPECT_NE(box.FindCategory(u"Alpha"), box.FindCategory(u"alpha"));
    EXPECT_NE(box.GetCategoryIndex(u"Alpha"), box.GetCategoryIndex(u"alpha"));
    EXPECT_EQ(box.AddCategoryItem(u"alpha", u"lower", 0), 0);
    EXPECT_EQ(box.GetCategoryItemCount(u"Alpha"), 0);
    EXPECT_EQ(box.GetCategoryItemCount(u"alpha"), 1);
    ExpectModelMatchesRows();
}

// Every operation answers its code for a missing name, an unknown category, an index out of
// range or a row without a category, and leaves rows and records as they were.
TEST_F(CategoryListBox, BadArgumentsAnswerTheirCodesAndChangeNothing) {
    CKSCategoryListBox& box = Make(TRUE);
    box.AddCategoryItem(u"Desktops", u"one", 1);
    box.AddCategoryItem(u"Desktops", u"two", 0);
    box.AddCategoryItem(u"Printers", u"laser", 0);
    ASSERT_EQ(box.ExpandCategory(u"Desktops", TRUE), S_OK);
    box.mfc::CListBox::InsertString(-1, u"stray");   // a row that belongs to no category
    box.mfc::CListBox::SetItemData(4, 0x5a5a);
    const Rows_t before = Rows();
    ASSERT_EQ(before.size(), 5u);

    struct Case {
        const char* what;
        std::function<long long()> call;
        long long answer;
    };
    const Case cases[] = {
        {"DeleteCategory null", [&] { return box.DeleteCategory(nullptr); }, E_POINTER},
        {"DeleteCategory unknown", [&] { return box.DeleteCategory(u"desktops"); }, E_INVALIDARG},
        {"DeleteCategoryItem null", [&] { return box.DeleteCategoryItem(nullptr, 0); }, E_POINTER},
        {"DeleteCategoryItem past the end", [&] { return box.DeleteCategoryItem(u"Desktops", 2); }, E_INVALIDARG},
        {"DeleteCategoryItem negative", [&] { return box.DeleteCategoryItem(u"Desktops", -1); }, E_INVALIDARG},
        {"DeleteRow past the end", [&] { return box.DeleteRow(5); }, E_INVALIDARG},
        {"DeleteRow negative", [&] { return box.DeleteRow(-1); }, E_INVALIDARG},
        {"DeleteRow without a category", [&] { return box.DeleteRow(4); }, E_FAIL},
        {"ExpandCategory null", [&] { return box.ExpandCategory(nullptr, FALSE); }, E_POINTER},
        {"ExpandCategory unknown", [&] { return box.ExpandCategory(u"Apps", TRUE); }, E_INVALIDARG},
        {"SelectCategoryItem out of range", [&] { return box.SelectCategoryItem(u"Printers", 1); }, E_INVALIDARG},
        {"SelectCategoryItem unknown", [&] { return box.SelectCategoryItem(u"Apps", 0); }, E_INVALIDARG},
        {"SetCategoryItemState null", [&] { return box.SetCategoryItemState(nullptr, 0, 1); }, E_POINTER},
        {"SetCategoryItemState out of range", [&] { return box.SetCategoryItemState(u"Desktops", 9, 0); }, E_INVALIDARG},
        {"SetCategoryItemData unknown", [&] { return box.SetCategoryItemData(u"Apps", 0, &box); }, E_INVALIDARG},
        {"GetCategoryItemState unknown", [&] { return box.GetCategoryItemState(u"Apps", 0); }, -1},
        {"GetCategoryItemState out of range", [&] { return box.GetCategoryItemState(u"Desktops", 2); },
         static_cast<int>(E_INVALIDARG)},
        {"GetCategoryItemCount unknown", [&] { return box.GetCategoryItemCount(u"Apps"); }, -1},
        {"GetCategoryIndex unknown", [&] { return box.GetCategoryIndex(u"Apps"); }, -1},
        {"GetCategoryItemText out of range", [&] { return box.GetCategoryItemText(u"Desktops", 2) == nullptr; }, 1},
        {"GetCategoryItemData unknown", [&] { return box.GetCategoryItemData(u"Apps", 0) == nullptr; }, 1},
        {"IsCategoryListed unknown", [&] { return box.IsCategoryListed(u"Apps"); }, FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.answer) << c.what;
        EXPECT_EQ(Rows(), before) << c.what;
    }
    EXPECT_EQ(box.GetCategoryItemState(u"Desktops", 0), 1);
    EXPECT_EQ(box.GetCategoryItemCount(u"Desktops"), 2);
    EXPECT_EQ(box.GetCategoryCount(), 2);
    EXPECT_EQ(box.GetCurSel(), LB_ERR);
}

// Items of a collapsed category have no rows; expanding shows them in order below the header and
// moves the later headers down, collapsing takes them away again.
TEST_F(CategoryListBox, ItemsOfACollapsedCategoryShowOnlyWhenExpanded) {
    CKSCategoryListBox& box = Make(FALSE);
    ASSERT_EQ(box.AddCategory(u"Desktops"), S_OK);
    ASSERT_EQ(box.AddCategory(u"Printers"), S_OK);
    // Sorted items go after every item that is not greater, ignoring case.
    struct Add {
        const char16_t* text;
        int index;
    };
    for (const Add& a : {Add{u"b", 0}, Add{u"a", 0}, Add{u"c", 2}, Add{u"B", 2}})
        EXPECT_EQ(box.AddCategoryItem(u"Desktops", a.text, 0), a.index) << Narrow(a.text);
    EXPECT_EQ(Rows(), (Rows_t{u"Desktops", u"Printers"}));

    EXPECT_EQ(box.ExpandCategory(u"Desktops", TRUE), S_OK);
    const Rows_t expanded{u"Desktops", u"  a", u"  b", u"  B", u"  c", u"Printers"};
    EXPECT_EQ(Rows(), expanded);
    EXPECT_EQ(box.GetCategoryIndex(u"Printers"), 5);
    EXPECT_EQ(box.ExpandCategory(u"Desktops", TRUE), S_OK);
    EXPECT_EQ(Rows(), expanded);
    ExpectModelMatchesRows();

    // An item added to an expanded category gets its row at once.
    EXPECT_EQ(box.AddCategoryItem(u"Desktops", u"bb", 0), 3);
    EXPECT_EQ(Rows(), (Rows_t{u"Desktops", u"  a", u"  b", u"  B", u"  bb", u"  c", u"Printers"}));
    ExpectModelMatchesRows();

    EXPECT_EQ(box.ExpandCategory(u"Desktops", FALSE), S_OK);
    EXPECT_EQ(Rows(), (Rows_t{u"Desktops", u"Printers"}));
    EXPECT_EQ(box.GetCategoryIndex(u"Printers"), 1);
    EXPECT_EQ(box.GetCategoryItemCount(u"Desktops"), 5);

    // A missing category is made, collapsed, by its first item.
    EXPECT_EQ(box.AddCategoryItem(u"Apps", u"editor", 1), 0);
    EXPECT_EQ(Rows(), (Rows_t{u"Apps", u"Desktops", u"Printers"}));
    EXPECT_FALSE(box.IsCategoryExpanded(u"Apps"));
    ExpectModelMatchesRows();

    // Unsorted, items keep the order they came in.
    CKSCategoryListBox& plain = Make(FALSE, kManageStyles & ~LBS_SORT);
    for (const char16_t* t : {u"b", u"a", u"c"}) plain.AddCategoryItem(u"Desktops", t, 0);
    plain.ExpandCategory(u"Desktops", TRUE);
    EXPECT_EQ(Rows(), (Rows_t{u"Desktops", u"  b", u"  a", u"  c"}));
}

TEST_F(CategoryListBox, DeletingAHeaderRowTakesItsItemsAndMovesLaterHeadersUp) {
    CKSCategoryListBox& box = Make(FALSE);
    for (auto [category, item] : {std::pair{u"A", u"a1"}, {u"A", u"a2"}, {u"B", u"b1"}, {u"C", u"c1"}})
        box.AddCategoryItem(category, item, 0);
    box.ExpandCategory(u"A", TRUE);
    box.ExpandCategory(u"B", TRUE);
    ASSERT_EQ(Rows(), (Rows_t{u"A", u"  a1", u"  a2", u"B", u"  b1", u"C"}));

    EXPECT_EQ(box.DeleteRow(0), S_OK);
    EXPECT_EQ(Rows(), (Rows_t{u"B", u"  b1", u"C"}));
    EXPECT_EQ(box.FindCategory(u"A"), nullptr);
    EXPECT_EQ(box.GetCategoryCount(), 2);
    EXPECT_EQ(box.GetCategoryIndex(u"B"), 0);
    EXPECT_EQ(box.GetCategoryIndex(u"C"), 2);
    ExpectModelMatchesRows();

    // An item row takes only its item; a collapsed category's item has no row to take.
    EXPECT_EQ(box.DeleteRow(1), S_OK);
    EXPECT_EQ(Rows(), (Rows_t{u"B", u"C"}));
    EXPECT_EQ(box.GetCategoryItemCount(u"B"), 0);
    EXPECT_EQ(box.GetCategoryIndex(u"C"), 1);
    EXPECT_EQ(box.DeleteCategoryItem(u"C", 0), S_OK);
    EXPECT_EQ(Rows(), (Rows_t{u"B", u"C"}));
    EXPECT_EQ(box.GetCategoryItemCount(u"C"), 0);

    EXPECT_EQ(box.DeleteCategory(u"B"), S_OK);
    EXPECT_EQ(Rows(), (Rows_t{u"C"}));
    EXPECT_EQ(box.GetCategoryIndex(u"C"), 0);
    ExpectModelMatchesRows();

    box.ResetContent();
    EXPECT_EQ(box.GetCount(), 0);
    EXPECT_EQ(box.GetCategoryCount(), 0);
    EXPECT_EQ(box.FindCategory(u"C"), nullptr);
    EXPECT_EQ(box.AddCategory(u"C"), S_OK);
}

// What the Manage dialog reads on OK to find the chosen resource, and the item lookups.
TEST_F(CategoryListBox, RowsAnswerTheirCategoryAndIndex) {
    CKSCategoryListBox& box = Make(FALSE);
    int first = 1, second = 2;
    box.AddCategoryItem(u"Desktops", u"east", 0);
    box.AddCategoryItem(u"Desktops", u"west", 0);
    box.AddCategoryItem(u"Desktops", u"west", 0);
    box.AddCategory(u"Printers");
    ASSERT_EQ(box.SetCategoryItemData(u"Desktops", 0, &first), S_OK);
    ASSERT_EQ(box.SetCategoryItemData(u"Desktops", 2, &second), S_OK);
    box.ExpandCategory(u"Desktops", TRUE);
    box.mfc::CListBox::InsertString(-1, u"stray");
    ASSERT_EQ(Rows(), (Rows_t{u"Desktops", u"  east", u"  west", u"  west", u"Printers", u"  stray"}));

    struct Row {
        int row;
        BOOL header;
        int index;
        const char16_t* category;
    };
    const Row rows[] = {{0, TRUE, -1, u"Desktops"}, {1, FALSE, 0, u"Desktops"}, {3, FALSE, 2, u"Desktops"},
                        {4, TRUE, -1, u"Printers"}, {5, FALSE, -1, nullptr},    {6, FALSE, -1, nullptr},
                        {-1, FALSE, -1, nullptr}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.row);
        EXPECT_EQ(box.IsCategoryHeader(r.row), r.header);
        EXPECT_EQ(box.GetIndexInCategory(r.row), r.index);
        const WCHAR* name = box.GetCategoryName(r.row, TRUE);
        if (r.category) EXPECT_EQ(std::u16string(name), r.category);
        else EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(box.GetCategoryItemData(box.GetCategoryName(3, TRUE), box.GetIndexInCategory(3)), &second);
    EXPECT_EQ(box.GetCategoryItemData(u"Desktops", 1), nullptr);

    struct Find {
        int startAfter;
        const char16_t* text;
        int found;
    };
    for (const Find& f : {Find{-1, u"west", 1}, Find{1, u"west", 2}, Find{2, u"west", -1}, Find{-1, u"West", -1},
                          Find{-1, u"eas", -1}, Find{-5, u"east", 0}})
        EXPECT_EQ(box.FindCategoryItem(u"Desktops", f.startAfter, f.text), f.found)
            << Narrow(f.text) << " after " << f.startAfter;
    EXPECT_EQ(box.FindCategoryItem(u"Printers", -1, u"east"), -1);

    // Selecting an item of a collapsed category expands it first.
    box.AddCategoryItem(u"Printers", u"laser", 0);
    EXPECT_EQ(box.SelectCategoryItem(u"Printers", 0), S_OK);
    EXPECT_TRUE(box.IsCategoryExpanded(u"Printers"));
    EXPECT_EQ(box.GetCurSel(), 5);
    EXPECT_EQ(Rows()[5], u"  laser");
}

// With check boxes a click on an item's box flips states 0 and 1 and leaves others alone; a
// click beside the box only selects; a click on a header's box expands or collapses it.
TEST_F(CategoryListBox, ClicksOnTheBoxesToggle) {
    CKSCategoryListBox& box = Make(TRUE);
    box.AddCategoryItem(u"Desktops", u"one", 1);
    box.AddCategoryItem(u"Desktops", u"three", 2);
    box.AddCategoryItem(u"Desktops", u"two", 0);
    box.AddCategory(u"Printers");
    auto click = [&](POINT p) { ClickAt(p.x, p.y); };

    click(BoxCentre(0, false));
    ASSERT_TRUE(PumpUntil([&] { return box.IsCategoryExpanded(u"Desktops") != FALSE; }));
    ASSERT_EQ(Rows(), (Rows_t{u"Desktops", u"  one", u"  three", u"  two", u"Printers"}));
    EXPECT_EQ(box.GetCurSel(), 0);

    struct Case {
        POINT at;
        int row;          // selected afterwards
        int states[3];    // one, three, two afterwards
    };
    const Case cases[] = {
        {BoxCentre(1, true), 1, {0, 2, 0}},
        {BoxCentre(2, true), 2, {0, 2, 0}},   // state 2 has no box to click
        {BoxCentre(3, true), 3, {0, 2, 1}},
        {POINT{120, 1 * kRowHeight + 7}, 1, {0, 2, 1}},   // the text, not the box
        {BoxCentre(3, false), 3, {0, 2, 1}},              // where a header's box would be
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x << "," << c.at.y);
        click(c.at);
        ASSERT_TRUE(PumpUntil([&] { return box.GetCurSel() == c.row; }));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(box.GetCategoryItemState(u"Desktops", i), c.states[i]) << i;
    }

    // Without check boxes an item's box is not there to click.
    EXPECT_EQ(box.ShowCheckBoxes(FALSE), TRUE);
    click(BoxCentre(1, true));
    ASSERT_TRUE(PumpUntil([&] { return box.GetCurSel() == 1; }));
    EXPECT_EQ(box.GetCategoryItemState(u"Desktops", 0), 0);

    click(BoxCentre(4, false));
    ASSERT_TRUE(PumpUntil([&] { return box.IsCategoryExpanded(u"Printers") != FALSE; }));
    click(BoxCentre(0, false));
    ASSERT_TRUE(PumpUntil([&] { return !box.IsCategoryExpanded(u"Desktops"); }));
    EXPECT_EQ(Rows(), (Rows_t{u"Desktops", u"Printers"}));
    ExpectModelMatchesRows();
}

// Space on the selected row toggles a header or an item's check box; a double click anywhere on
// a header row toggles it, on an item row nothing.
TEST_F(CategoryListBox, SpaceAndADoubleClickToggle) {
    CKSCategoryListBox& box = Make(TRUE);
    box.AddCategoryItem(u"Apps", u"x", 0);
    box.AddCategoryItem(u"Apps", u"y", 2);
    box.AddCategoryItem(u"Desktops", u"d", 1);
    box.SetFocus();
    box.SetCurSel(0);

    win::test::PressKey(VK_SPACE);
    ASSERT_TRUE(PumpUntil([&] { return box.IsCategoryExpanded(u"Apps") != FALSE; }));
    ASSERT_EQ(Rows(), (Rows_t{u"Apps", u"  x", u"  y", u"Desktops"}));
    win::test::PressKey(VK_DOWN);
    win::test::PressKey(VK_SPACE);
    ASSERT_TRUE(PumpUntil([&] { return box.GetCategoryItemState(u"Apps", 0) == 1; }));
    win::test::PressKey(VK_DOWN);
    win::test::PressKey(VK_SPACE);
    win::test::PressKey(VK_DOWN);
    win::test::PressKey(VK_SPACE);
    ASSERT_TRUE(PumpUntil([&] { return box.IsCategoryExpanded(u"Desktops") != FALSE; }));
    EXPECT_EQ(box.GetCategoryItemState(u"Apps", 1), 2);
    EXPECT_EQ(Rows(), (Rows_t{u"Apps", u"  x", u"  y", u"Desktops", u"  d"}));

    DoubleClickAt(150, 0 * kRowHeight + 8);
    ASSERT_TRUE(PumpUntil([&] { return !box.IsCategoryExpanded(u"Apps"); }));
    EXPECT_EQ(box.GetCurSel(), 0);
    ASSERT_EQ(Rows(), (Rows_t{u"Apps", u"Desktops", u"  d"}));
    DoubleClickAt(150, 2 * kRowHeight + 8);
    ASSERT_TRUE(PumpUntil([&] { return box.GetCurSel() == 2; }));
    DoubleClickAt(150, 1 * kRowHeight + 8);
    ASSERT_TRUE(PumpUntil([&] { return !box.IsCategoryExpanded(u"Desktops"); }));
    EXPECT_EQ(box.GetCategoryItemState(u"Desktops", 0), 1);
    EXPECT_EQ(Rows(), (Rows_t{u"Apps", u"Desktops"}));
}

// The header's box holds a minus of single pixels from box left + 3 to box right - 4 at the
// middle, with the vertical stroke from top + 3 to bottom - 4 while collapsed; grey in a
// disabled window, which also shows no selection.
TEST_F(CategoryListBox, HeadersDrawAPlusOrAMinusInPixels) {
    struct Case {
        bool expanded;
        bool enabled;
        COLORREF mark;
        COLORREF back;   // of the selected row
    };
    const COLORREF text = GetSysColor(COLOR_BTNTEXT), grey = GetSysColor(COLOR_GRAYTEXT);
    const Case cases[] = {{false, true, text, GetSysColor(COLOR_HIGHLIGHT)},
                          {true, true, text, GetSysColor(COLOR_HIGHLIGHT)},
                          {false, false, grey, GetSysColor(COLOR_WINDOW)},
                          {true, false, grey, GetSysColor(COLOR_WINDOW)}};
    // Box of row 0: x 3 to 16, y 1 to 14; its middles are x 9 and y 7.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.expanded ? "expanded" : "collapsed") << (c.enabled ? "" : " disabled"));
        CKSCategoryListBox& box = Make(FALSE);
        box.AddCategoryItem(u"Desktops", u"east", 0);
        box.ExpandCategory(u"Desktops", c.expanded);
        box.SetCurSel(0);
        box.EnableWindow(c.enabled);
        Repaint();
        for (int x = 6; x <= 12; ++x) EXPECT_EQ(Pixel(x, 7), c.mark) << "x " << x;
        EXPECT_NE(Pixel(5, 7), c.mark);
        EXPECT_NE(Pixel(13, 7), c.mark);
        for (int y = 4; y <= 10; ++y) {
            if (y != 7) {
                EXPECT_EQ(Pixel(9, y) == c.mark, !c.expanded) << "y " << y;
            }
        }
        EXPECT_NE(Pixel(9, 3), c.mark);
        EXPECT_NE(Pixel(9, 11), c.mark);
        EXPECT_EQ(Pixel(230, 2), c.back);
    }
}

// The selected row is filled with the highlight and its text drawn in the highlight's text
// colour; with the focus it is framed by the focus rectangle.
TEST_F(CategoryListBox, TheSelectedRowIsHighlightedAndFramedWithTheFocus) {
    CKSCategoryListBox& box = Make(FALSE);
    box.AddCategoryItem(u"Desktops", u"east", 0);
    box.AddCategoryItem(u"Desktops", u"west", 0);
    box.ExpandCategory(u"Desktops", TRUE);
    box.SetCurSel(1);
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    // Pixels near the colour (text is smoothed: few pixels have its exact colour).
    auto countOf = [&](COLORREF colour, int row) {
        auto near = [](BYTE a, BYTE b) { return std::abs(a - b) < 48; };
        int n = 0;
        for (int y = row * kRowHeight; y < (row + 1) * kRowHeight; ++y)
            for (int x = 0; x < 240; ++x) {
                const COLORREF p = Pixel(x, y);
                n += near(GetRValue(p), GetRValue(colour)) && near(GetGValue(p), GetGValue(colour)) &&
                     near(GetBValue(p), GetBValue(colour));
            }
        return n;
    };
    // Pixels of the selected row's top edge that are not the highlight.
    auto framed = [&] {
        int n = 0;
        for (int x = 0; x < 240; ++x) n += Pixel(x, kRowHeight) != highlight;
        return n;
    };
    for (bool focused : {false, true}) {
        SCOPED_TRACE(focused ? "focused" : "not focused");
        if (focused) box.SetFocus();
        Repaint();
        EXPECT_GT(countOf(GetSysColor(COLOR_HIGHLIGHTTEXT), 1), 10);
        EXPECT_EQ(countOf(highlight, 2), 0);
        EXPECT_GT(countOf(GetSysColor(COLOR_WINDOWTEXT), 2), 10);
        EXPECT_EQ(framed() > 0, focused);
    }
}

// Items are indented by one box with check boxes shown: a flat empty box for state 0, a checked
// one for 1, none for other states; without check boxes item texts start where headers' do.
// Headers are bold.
TEST_F(CategoryListBox, ItemRowsShowTheirStateInABoxOneBoxIn) {
    CKSCategoryListBox& box = Make(TRUE);
    for (int state : {0, 1, 2}) box.AddCategoryItem(u"Wm", u"Wm", state);
    box.ExpandCategory(u"Wm", TRUE);
    Repaint();
    const int boxLeft = 3 + kBoxSide, boxRight = boxLeft + kBoxSide;
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    // Rows 1 to 3 hold the states 0, 1 and 2.
    EXPECT_EQ(Pixel(boxLeft, 1 * kRowHeight + 1), GetSysColor(COLOR_BTNSHADOW));
    EXPECT_EQ(Pixel(boxLeft + kBoxSide / 2, 1 * kRowHeight + 1 + kBoxSide / 2), window);
    int checkInk = 0;
    for (int y = 2 * kRowHeight + 3; y < 2 * kRowHeight + kBoxSide - 1; ++y)
        for (int x = boxLeft + 2; x < boxRight - 2; ++x) checkInk += Pixel(x, y) == GetSysColor(COLOR_WINDOWTEXT);
    EXPECT_GT(checkInk, 4);
    EXPECT_EQ(InkInRect(boxLeft + 2, 1 * kRowHeight + 3, boxRight - 2, 1 * kRowHeight + kBoxSide - 1), 0)
        << "nothing inside the empty box";
    EXPECT_EQ(InkIn(3, 0, boxRight), 0);
    const int indented = FirstInkColumn(3);
    EXPECT_GE(indented, boxRight);

    box.ShowCheckBoxes(FALSE);
    Repaint();
    for (int row : {1, 2, 3}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(FirstInkColumn(row), indented - kBoxSide);
        EXPECT_EQ(InkIn(row, 0, 3 + kBoxSide), 0);
    }
    // The header's text, in bold, carries more ink than the same text in the regular font.
    const int textLeft = 3 + kBoxSide + 3;
    EXPECT_GT(InkIn(0, textLeft, 240), InkIn(1, textLeft, 240));
}

}  // namespace
}  // namespace kes::test
