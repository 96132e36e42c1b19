// The WQL the system speaks: SELECT with a WHERE clause, and ASSOCIATORS OF.
#include "platform/text/Text.h"
#include "platform/wmi/WmiInternal.h"

#include <memory>
#include <optional>

namespace win::wmi {
namespace {

// Bad stands for an unclosed string, a lone exclamation mark or a character outside the grammar.
// No parser branch accepts it, so a query holding one ends as invalid.
enum class Tok { End, Word, Number, String, Op, Star, Comma, Open, Close, Bad };

struct Token {
    Tok kind = Tok::End;
    std::u16string text;
};

class Lexer {
public:
    explicit Lexer(std::u16string_view text) : m_text(text) {}

    // Skips white space, then picks the token kind from the first character and moves past the
    // whole token. At the end of the text it returns a default Token, whose kind is End, however
    // often it is called.
    Token Next() {
        SkipSpace();
        Token t;
        if (m_pos >= m_text.size()) return t;
        const char16_t c = m_text[m_pos];
        if (iswalpha(c) || c == u'_') {
            const std::size_t start = m_pos;
            while (m_pos < m_text.size() && (iswalnum(m_text[m_pos]) || m_text[m_pos] == u'_')) ++m_pos;
            return {Tok::Word, std::u16string(m_text.substr(start, m_pos - start))};
        }
        // A minus sign belongs to a number only when a digit follows directly, so -5 is one Number
        // token while a minus before a letter falls through to Bad.
        if (iswdigit(c) || (c == u'-' && m_pos + 1 < m_text.size() && iswdigit(m_text[m_pos + 1]))) {
            const std::size_t start = m_pos++;
            while (m_pos < m_text.size() && (iswdigit(m_text[m_pos]) || m_text[m_pos] == u'.')) ++m_pos;
            return {Tok::Number, std::u16string(m_text.substr(start, m_pos - start))};
        }
        if (c == u'\'' || c == u'"') {
            ++m_pos;
            std::u16string value;
            while (m_pos < m_text.size() && m_text[m_pos] != c) {
                // A backslash makes the next character literal, so an escaped quote does not close
                // the string and a doubled backslash yields one.
                if (m_text[m_pos] == u'\\' && m_pos + 1 < m_text.size()) ++m_pos;
                value += m_text[m_pos++];
            }
            // The text ran out before the opening quote character was met again.
            if (m_pos >= m_text.size()) return {Tok::Bad, {}};
            ++m_pos;
            return {Tok::String, value};
        }
        // Stepping past c first lets the operator cases below look at m_pos for a possible second
        // character.
        ++m_pos;
        switch (c) {
        case u'*': return {Tok::Star, u"*"};
        case u',': return {Tok::Comma, u","};
        case u'(': return {Tok::Open, u"("};
        case u')': return {Tok::Close, u")"};
        case u'=': return {Tok::Op, u"="};
        case u'<':
        case u'>':
        case u'!': {
            std::u16string op(1, c);
            // Joins <=, >=, != and <> into one operator; a single < or > stays as it is.
            if (m_pos < m_text.size() && (m_text[m_pos] == u'=' || (c == u'<' && m_text[m_pos] == u'>')))
                op += m_text[m_pos++];
            if (op == u"!") return {Tok::Bad, {}};
            return {Tok::Op, op};
        }
        default: return {Tok::Bad, {}};
        }
    }

    // The raw text of "{...}" (object paths hold backslashes that are not escapes).
    bool Braced(std::u16string& out) {
        SkipSpace();
        if (m_pos >= m_text.size() || m_text[m_pos] != u'{') return false;
        const std::size_t end = m_text.find(u'}', m_pos);
        if (end == std::u16string_view::npos) return false;
        // Copies what lies between the braces without lexing it, then the position moves behind
        // the closing brace. On failure the output is left unchanged.
        out = std::u16string(m_text.substr(m_pos + 1, end - m_pos - 1));
        m_pos = end + 1;
        return true;
    }

private:
    void SkipSpace() {
        while (m_pos < m_text.size() && iswspace(m_text[m_pos])) ++m_pos;
    }
    // Only a view: the query text must outlive the lexer. Tokens hold their own copies.
    std::u16string_view m_text;
    std::size_t m_pos = 0;
};

// The kind test keeps a quoted 'and' or 'null' from being taken for a keyword.
bool IsWord(const Token& t, std::u16string_view word) { return t.kind == Tok::Word && EqualsNoCase(t.text, word); }

// For Boolean the value sits in number as 1 or 0, so Evaluate can compare it like any number. A
// Number keeps its source text as well.
struct Literal {
    enum Kind { Text, Number, Boolean, Null } kind = Null;
    std::u16string text;
    long double number = 0;
};

// And and Or own both children, Not owns only left. The other kinds are leaves that name a
// property; op is filled only for Compare, literal only for Compare and Like.
struct Expr {
    enum Kind { And, Or, Not, Compare, Like, IsNull, IsNotNull } kind = Compare;
    std::unique_ptr<Expr> left, right;
    std::u16string property;
    std::u16string op;
    Literal literal;
};

// Recursive descent with one token of lookahead, which the constructor loads. ParseOr calls
// ParseAnd, which calls ParseUnary, so AND binds tighter than OR: "a=1 or b=2 and c=3" becomes
// Or(a=1, And(b=2, c=3)). A null result means a syntax error at any depth.
class Parser {
public:
    explicit Parser(std::u16string_view text) : m_lexer(text) { Advance(); }

    const Token& Current() const { return m_tok; }
    void Advance() { m_tok = m_lexer.Next(); }
    Lexer& Lex() { return m_lexer; }

    // Builds a left-leaning tree and stops at the first token that is not OR. It does not check
    // what that token is: the caller must require End, or a closing parenthesis for a nested
    // group.
    std::unique_ptr<Expr> ParseOr() {
        auto left = ParseAnd();
        while (left && IsWord(m_tok, u"or")) {
            Advance();
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Or;
            e->left = std::move(left);
            e->right = ParseAnd();
            if (!e->right) return nullptr;
            left = std::move(e);
        }
        return left;
    }

private:
    std::unique_ptr<Expr> ParseAnd() {
        auto left = ParseUnary();
        while (left && IsWord(m_tok, u"and")) {
            Advance();
            auto e = std::make_unique<Expr>();
            e->kind = Expr::And;
            e->left = std::move(left);
            e->right = ParseUnary();
            if (!e->right) return nullptr;
            left = std::move(e);
        }
        return left;
    }

    // NOT takes just the next unary term, so "not a=1 and b=2" is And(Not(a=1), b=2). Parentheses
    // go back to ParseOr for a full expression.
    std::unique_ptr<Expr> ParseUnary() {
        if (IsWord(m_tok, u"not")) {
            Advance();
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Not;
            e->left = ParseUnary();
            return e->left ? std::move(e) : nullptr;
        }
        if (m_tok.kind == Tok::Open) {
            Advance();
            auto e = ParseOr();
            if (!e || m_tok.kind != Tok::Close) return nullptr;
            Advance();
            return e;
        }
        // A comparison must have the property on its left, so "5 = Size" is rejected here.
        if (m_tok.kind != Tok::Word) return nullptr;
        auto e = std::make_unique<Expr>();
        e->property = m_tok.text;
        Advance();
        if (IsWord(m_tok, u"is")) {
            Advance();
            e->kind = Expr::IsNull;
            if (IsWord(m_tok, u"not")) {
                e->kind = Expr::IsNotNull;
                Advance();
            }
            if (!IsWord(m_tok, u"null")) return nullptr;
            Advance();
            return e;
        }
        if (IsWord(m_tok, u"like")) {
            e->kind = Expr::Like;
            Advance();
        } else if (m_tok.kind == Tok::Op) {
            e->op = m_tok.text;
            Advance();
        } else {
            return nullptr;
        }
        if (!ReadLiteral(e->literal)) return nullptr;
        // Evaluate hands literal.text to Like as the pattern, so a number, TRUE or NULL is refused
        // after LIKE.
        if (e->kind == Expr::Like && e->literal.kind != Literal::Text) return nullptr;
        return e;
    }

    // Accepts a quoted string, a number, or the bare words TRUE, FALSE and NULL. It advances only
    // on success; a quoted 'true' stays Text.
    bool ReadLiteral(Literal& lit) {
        if (m_tok.kind == Tok::String) {
            lit.kind = Literal::Text;
            lit.text = m_tok.text;
        } else if (m_tok.kind == Tok::Number) {
            lit.kind = Literal::Number;
            lit.text = m_tok.text;
            lit.number = std::stold(Utf16ToUtf8(m_tok.text));
        } else if (IsWord(m_tok, u"true") || IsWord(m_tok, u"false")) {
            lit.kind = Literal::Boolean;
            lit.number = IsWord(m_tok, u"true") ? 1 : 0;
        } else if (IsWord(m_tok, u"null")) {
            lit.kind = Literal::Null;
        } else {
            return false;
        }
        Advance();
        return true;
    }

    Lexer m_lexer;
    Token m_tok;
};

// LIKE: % any run, _ one character, [abc] / [a-z] / [^a] one of a set; without regard to case.
bool Like(std::u16string_view text, std::u16string_view pattern) {
    // The pattern has to use up the whole text: 'ab' does not match "abc", because one character
    // is left when the pattern is empty.
    if (pattern.empty()) return text.empty();
    const char16_t p = pattern.front();
    if (p == u'%') {
        // Tries each possible length for the run, and includes text.size() so that % can also take
        // everything or nothing: "abc" matches 'abc%' with an empty rest.
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (Like(text.substr(i), pattern.substr(1))) return true;
        return false;
    }
    if (text.empty()) return false;
    if (p == u'[') {
        const std::size_t end = pattern.find(u']', 1);
        // Without a closing bracket the [ is an ordinary character.
        if (end == std::u16string_view::npos) return towlower(text.front()) == u'[' && Like(text.substr(1), pattern.substr(1));
        std::u16string_view set = pattern.substr(1, end - 1);
        bool negate = !set.empty() && set.front() == u'^';
        if (negate) set.remove_prefix(1);
        const char16_t c = towlower(text.front());
        bool in = false;
        for (std::size_t i = 0; i < set.size(); ++i) {
            // A range needs a character on both sides of the dash. For [a-c] the set has three
            // characters, so i = 0 tests a to c and skips to the end; in [a-] the dash is compared
            // as itself.
            if (i + 2 < set.size() && set[i + 1] == u'-') {
                if (c >= towlower(set[i]) && c <= towlower(set[i + 2])) in = true;
                i += 2;
            } else if (c == towlower(set[i])) {
                in = true;
            }
        }
        // A hit counts for a plain set and a miss for a negated one: 'b' against [^a] gives in =
        // false, negate = true, which matches.
        return in != negate && Like(text.substr(1), pattern.substr(end + 1));
    }
    if (p != u'_' && towlower(p) != towlower(text.front())) return false;
    return Like(text.substr(1), pattern.substr(1));
}

// Converts only when the entire text is a number. "12abc" stops after 2 of 5 characters and gives
// nullopt; text without digits or out of range makes stold throw, which gives nullopt too.
std::optional<long double> NumberOf(std::u16string_view text) {
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const std::string narrow = Utf16ToUtf8(text);
        const long double v = std::stold(narrow, &used);
        if (used != narrow.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// Compares lowercased code units and returns -1, 0 or 1. When one text is the start of the other,
// the shorter sorts first: "ab" against "abc" gives -1.
int CompareTexts(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = towlower(a[i]), y = towlower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Turns a three-way order into the operator's answer. The last return serves >=, the one operator
// the lexer produces that is not tested above.
bool Holds(const std::u16string& op, int order) {
    if (op == u"=") return order == 0;
    if (op == u"<>" || op == u"!=") return order != 0;
    if (op == u"<") return order < 0;
    if (op == u">") return order > 0;
    if (op == u"<=") return order <= 0;
    return order >= 0;
}

// Logic has two values only. A comparison with a null property is false even for <>, and NOT
// simply flips it, so "not X = 1" holds for an instance whose X is null.
bool Evaluate(const Expr& e, const Instance& instance) {
    switch (e.kind) {
    case Expr::And: return Evaluate(*e.left, instance) && Evaluate(*e.right, instance);
    case Expr::Or: return Evaluate(*e.left, instance) || Evaluate(*e.right, instance);
    case Expr::Not: return !Evaluate(*e.left, instance);
    default: break;
    }
    const Value* v = instance.Find(e.property);
    // A property the instance lacks counts as null, so IS NULL holds for it.
    const bool null = !v || v->null;
    if (e.kind == Expr::IsNull) return null;
    if (e.kind == Expr::IsNotNull) return !null;
    // Array values and comparisons with the NULL literal never match; only IS NULL and IS NOT NULL
    // test for null.
    if (null || (v->type & CIM_FLAG_ARRAY) || e.literal.kind == Literal::Null) return false;
    const std::u16string text = v->AsText();
    if (e.kind == Expr::Like) return Like(text, e.literal.text);
    if (e.literal.kind == Literal::Text) {
        // 64-bit integers are kept out of the text comparison although they travel as strings: as
        // text "10" sorts before "9", as numbers it does not.
        if (VariantTypeOf(v->type) == VT_BSTR && v->type != CIM_UINT64 && v->type != CIM_SINT64)
            return Holds(e.op, CompareTexts(text, e.literal.text));
        const auto n = NumberOf(e.literal.text);
        if (!n) return false;
        // 64-bit values are read from their text, the other numeric types from the number field.
        const long double own = v->type == CIM_UINT64 || v->type == CIM_SINT64 ? NumberOf(text).value_or(0)
                                                                                : static_cast<long double>(v->number);
        return Holds(e.op, own < *n ? -1 : (own > *n ? 1 : 0));
    }
    long double own = 0;
    if (VariantTypeOf(v->type) == VT_BSTR) {
        const auto n = NumberOf(text);
        // With a number or boolean literal, a string property that is not wholly numeric fails the
        // test whatever the operator, <> included.
        if (!n) return false;
        own = *n;
    } else {
        own = static_cast<long double>(v->number);
    }
    const long double want = e.literal.number;
    return Holds(e.op, own < want ? -1 : (own > want ? 1 : 0));
}

// Collects the names used in the leaves so that RunSelect can check them. Inner nodes have an
// empty property, and duplicates do no harm to that check.
void PropertiesOf(const Expr& e, std::vector<std::u16string>& out) {
    if (e.left) PropertiesOf(*e.left, out);
    if (e.right) PropertiesOf(*e.right, out);
    if (!e.property.empty()) out.push_back(e.property);
}

// A property is accepted if the class declares it or if at least one returned instance carries it,
// which is why the check needs the fetched answer.
bool Known(const ClassDef& def, const Answer& answer, const std::u16string& property) {
    if (def.TypeOf(property) != CIM_EMPTY) return true;
    for (const Instance& i : answer.instances)
        if (i.Find(property)) return true;
    return false;
}

// An empty list stands for SELECT * and copies everything. Otherwise the result keeps the
// instance's property order, not that of the list, and properties starting with two underscores
// stay even when not selected.
Instance Project(const Instance& full, const std::vector<std::u16string>& select) {
    if (select.empty()) return full;
    Instance out;
    out.className = full.className;
    for (const Property& p : full.properties) {
        bool keep = p.name.rfind(u"__", 0) == 0;
        for (const std::u16string& s : select) keep = keep || EqualsNoCase(s, p.name);
        if (keep) out.properties.push_back(p);
    }
    return out;
}

// The query's answer for a class, or the result that ends the query.
HRESULT Fetch(const ClassDef& def, bool immediate, Answer& answer, HRESULT& deferred) {
    answer = Enumerate(def);
    if (FAILED(answer.refused)) return answer.refused;
    // A refusal above ends the query in both modes. A failure ends it only when not immediate; in
    // immediate mode the first one is kept in deferred, the instances are dropped and the caller
    // goes on as if the class were empty.
    if (FAILED(answer.failure)) {
        if (!immediate) return answer.failure;
        if (SUCCEEDED(deferred)) deferred = answer.failure;
        answer.instances.clear();
    }
    return S_OK;
}

// Parses the whole statement before looking up the class, so a syntax error is reported ahead of
// an unknown class. Instances are added to result only after every check has passed.
HRESULT RunSelect(std::u16string_view nameSpace, Parser& p, bool immediate, std::vector<Instance>& result,
                  HRESULT& deferred) {
    std::vector<std::u16string> select;
    if (p.Current().kind == Tok::Star) {
        p.Advance();
    } else {
        // Each comma must be followed by another name, so a trailing comma fails on the next pass.
        for (;;) {
            if (p.Current().kind != Tok::Word) return WBEM_E_INVALID_QUERY;
            select.push_back(p.Current().text);
            p.Advance();
            if (p.Current().kind != Tok::Comma) break;
            p.Advance();
        }
    }
    if (!IsWord(p.Current(), u"from")) return WBEM_E_INVALID_QUERY;
    p.Advance();
    if (p.Current().kind != Tok::Word) return WBEM_E_INVALID_QUERY;
    const std::u16string className = p.Current().text;
    p.Advance();
    std::unique_ptr<Expr> where;
    if (IsWord(p.Current(), u"where")) {
        p.Advance();
        where = p.ParseOr();
        if (!where) return WBEM_E_INVALID_QUERY;
    }
    // ParseOr stops at the first token it cannot use; leftover text is caught here.
    if (p.Current().kind != Tok::End) return WBEM_E_INVALID_QUERY;
    const ClassDef* def = FindClass(nameSpace, className);
    if (!def) return WBEM_E_INVALID_CLASS;
    Answer answer;
    const HRESULT hr = Fetch(*def, immediate, answer, deferred);
    if (FAILED(hr)) return hr;
    std::vector<std::u16string> used = select;
    if (where) PropertiesOf(*where, used);
    for (const std::u16string& property : used)
        if (!Known(*def, answer, property)) return WBEM_E_INVALID_QUERY;
    // The condition sees the full instance and projection comes after, so WHERE may test
    // properties that are not selected.
    for (const Instance& i : answer.instances)
        if (!where || Evaluate(*where, i)) result.push_back(Project(i, select));
    return S_OK;
}

// RunAssociators reads both ends of a link as object paths, so both properties must be references.
bool IsAssociation(const ClassDef& def) {
    return def.TypeOf(u"Antecedent") == CIM_REFERENCE && def.TypeOf(u"Dependent") == CIM_REFERENCE;
}

// Finds the source object, walks the links of each association class, and for every link end that
// names the source enumerates the class at the other end to fetch the object itself. Filters from
// the WHERE part narrow the links and ends considered.
HRESULT RunAssociators(std::u16string_view nameSpace, Parser& p, bool immediate, std::vector<Instance>& result,
                       HRESULT& deferred) {
    if (!IsWord(p.Current(), u"of")) return WBEM_E_INVALID_QUERY;
    std::u16string pathText;
    // OF is still the current token, so the lexer stands just before the brace. Calling Advance
    // first would split the path into tokens; the Advance after it loads the token behind the
    // closing brace.
    if (!p.Lex().Braced(pathText)) return WBEM_E_INVALID_QUERY;
    p.Advance();
    std::u16string assocClass, resultClass, role, resultRole;
    if (IsWord(p.Current(), u"where")) {
        p.Advance();
        // The filters follow one another without a separator, as in "AssocClass = A ResultClass =
        // B". A repeated name overwrites the earlier value and an unknown name is refused.
        while (p.Current().kind == Tok::Word) {
            const std::u16string name = p.Current().text;
            p.Advance();
            if (p.Current().kind != Tok::Op || p.Current().text != u"=") return WBEM_E_INVALID_QUERY;
            p.Advance();
            if (p.Current().kind != Tok::Word) return WBEM_E_INVALID_QUERY;
            const std::u16string value = p.Current().text;
            p.Advance();
            if (EqualsNoCase(name, u"AssocClass")) assocClass = value;
            else if (EqualsNoCase(name, u"ResultClass")) resultClass = value;
            else if (EqualsNoCase(name, u"Role")) role = value;
            else if (EqualsNoCase(name, u"ResultRole")) resultRole = value;
            else return WBEM_E_INVALID_QUERY;
        }
    }
    if (p.Current().kind != Tok::End) return WBEM_E_INVALID_QUERY;
    ObjectPath source;
    if (!ParseObjectPath(pathText, source) || source.raw.empty()) return WBEM_E_INVALID_OBJECT_PATH;
    const ClassDef* sourceDef = FindClass(nameSpace, source.className);
    if (!sourceDef) return WBEM_E_INVALID_OBJECT_PATH;
    std::vector<const ClassDef*> associations;
    if (!assocClass.empty()) {
        const ClassDef* a = FindClass(nameSpace, assocClass);
        // A class named in the query must exist and be an association. The default ones below are
        // simply left out if the namespace lacks them.
        if (!a || !IsAssociation(*a)) return WBEM_E_INVALID_QUERY;
        associations.push_back(a);
    } else {
        for (const char16_t* name : {u"Win32_DiskDriveToDiskPartition", u"Win32_LogicalDiskToPartition"})
            if (const ClassDef* a = FindClass(nameSpace, name)) associations.push_back(a);
    }

    Answer sources;
    HRESULT hr = Fetch(*sourceDef, immediate, sources, deferred);
    if (FAILED(hr)) return hr;
    bool found = false;
    for (const Instance& i : sources.instances) found = found || PathMatches(source, *sourceDef, i);
    // A source missing from a failed enumeration proves nothing, so with a deferred failure the
    // query succeeds with no results instead of reporting that the object was not found.
    if (!found) return FAILED(deferred) ? S_OK : WBEM_E_NOT_FOUND;

    std::vector<std::u16string> seen;
    for (const ClassDef* a : associations) {
        Answer links;
        hr = Fetch(*a, immediate, links, deferred);
        if (FAILED(hr)) return hr;
        for (const Instance& link : links.instances) {
            const Value* ante = link.Find(u"Antecedent");
            const Value* dep = link.Find(u"Dependent");
            if (!ante || !dep || ante->null || dep->null) continue;
            ObjectPath ends[2];
            if (!ParseObjectPath(ante->text, ends[0]) || !ParseObjectPath(dep->text, ends[1])) continue;
            const std::u16string roles[2] = {u"Antecedent", u"Dependent"};
            // The source may be at either end, so both are tried. With side 0 the source is the
            // Antecedent and the result the Dependent; Role filters the source's end and
            // ResultRole the other.
            for (int side = 0; side < 2; ++side) {
                const ObjectPath& mine = ends[side];
                const ObjectPath& other = ends[1 - side];
                if (!role.empty() && !EqualsNoCase(role, roles[side])) continue;
                if (!resultRole.empty() && !EqualsNoCase(resultRole, roles[1 - side])) continue;
                if (!EqualsNoCase(mine.className, sourceDef->name)) continue;
                // Keys may agree in unescaped or in raw form. The third test accepts a query that
                // gave the key already unescaped.
                if (!EqualsNoCase(mine.unescaped, source.unescaped) && !EqualsNoCase(mine.raw, source.raw) &&
                    !EqualsNoCase(mine.unescaped, source.raw))
                    continue;
                if (!resultClass.empty() && !EqualsNoCase(resultClass, other.className)) continue;
                const ClassDef* otherDef = FindClass(nameSpace, other.className);
                if (!otherDef) continue;
                Answer targets;
                hr = Fetch(*otherDef, immediate, targets, deferred);
                if (FAILED(hr)) return hr;
                for (const Instance& t : targets.instances) {
                    if (!PathMatches(other, *otherDef, t)) continue;
                    const std::u16string rel = RelativePath(*otherDef, t);
                    bool dup = false;
                    // The relative path, compared without regard to case, identifies an object, so
                    // one reached through several links is returned once.
                    for (const std::u16string& s : seen) dup = dup || EqualsNoCase(s, rel);
                    if (dup) continue;
                    seen.push_back(rel);
                    result.push_back(t);
                }
            }
        }
    }
    return S_OK;
}

}  // namespace

// Resets both outputs, then dispatches on the first word. In immediate mode the return value can
// be S_OK while deferredFailure holds an enumeration failure, so callers need to look at both.
HRESULT RunQuery(std::u16string_view nameSpace, std::u16string_view query, bool immediate,
                 std::vector<Instance>& result, HRESULT& deferredFailure) {
    result.clear();
    deferredFailure = S_OK;
    try {
        Parser p(query);
        if (IsWord(p.Current(), u"select")) {
            p.Advance();
            return RunSelect(nameSpace, p, immediate, result, deferredFailure);
        }
        if (IsWord(p.Current(), u"associators")) {
            p.Advance();
            return RunAssociators(nameSpace, p, immediate, result, deferredFailure);
        }
        return WBEM_E_INVALID_QUERY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return WBEM_E_INVALID_QUERY;  // a number literal beyond range
    }
}

}  // namespace win::wmi
