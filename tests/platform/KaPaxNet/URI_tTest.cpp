/*
 * Tests URI_t. It checks parsing into components and back to the same text, empty components whose
 * delimiters are kept, bracketed IPv6 hosts, replacing the authority with WithAuthority and
 * SetAuthority, resolving references against a base, rejecting malformed text and text over
 * MaxLength, the form of the error, and percent encoding and decoding. The parse, resolve and
 * malformed tables are shared: the Assign tests reuse the parse table and the malformed table, so
 * Assign is checked against the same inputs as the constructor. ExpectSameURI compares every
 * getter and presence flag, not just the text.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaPaxNet/URI_t.h"

using KaPaxNet::MalformedURIException_t;
using KaPaxNet::URI_t;

namespace {

// The expected parse of text. An absent component is "", and the port is kept as text, so "00080"
// keeps its leading zeros.
struct ParseCase {
    const char* text;
    const char* scheme;
    const char* userInfo;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* back;  // ToString(), nullptr when it is the text itself
};

// Bracketed hosts come back without the brackets, and a zone keeps its encoded "%25". Only the
// first '?' and '#' delimit, so "a?b" and "c#d" are data. Escapes and the case of the scheme and
// host stay as written.
const ParseCase kParseCases[] = {
    {"http://host.example.com:8080/a/b?x=1&y=2#frag", "http", "", "host.example.com", "8080", "/a/b", "x=1&y=2", "frag",
     nullptr},
    {"https://user:pw@h/", "https", "user:pw", "h", "", "/", "", "", nullptr},
    {"http://[::1]:1920/kanuv/", "http", "", "::1", "1920", "/kanuv/", "", "", nullptr},
    {"http://[fe80::1%25eth0]/", "http", "", "fe80::1%25eth0", "", "/", "", "", nullptr},
    {"http://[::ffff:10.0.0.1]", "http", "", "::ffff:10.0.0.1", "", "", "", "", nullptr},
    {"HTTP://H", "HTTP", "", "H", "", "", "", "", nullptr},
    {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", nullptr},
    {"mailto:ops@example.com", "mailto", "", "", "", "ops@example.com", "", "", nullptr},
    {"urn:isbn:0451450523", "urn", "", "", "", "isbn:0451450523", "", "", nullptr},
    {"/path/only?q", "", "", "", "", "/path/only", "q", "", nullptr},
    {"relative/path", "", "", "", "", "relative/path", "", "", nullptr},
    {"//authority.only:99", "", "", "authority.only", "99", "", "", "", nullptr},
    {"?just=query", "", "", "", "", "", "just=query", "", nullptr},
    {"#frag", "", "", "", "", "", "", "frag", nullptr},
    {"", "", "", "", "", "", "", "", nullptr},
    {"http://h/?", "http", "", "h", "", "/", "", "", nullptr},
    {"http://h/#", "http", "", "h", "", "/", "", "", nullptr},
    {"http://h/p?a?b#c#d", "http", "", "h", "", "/p", "a?b", "c#d", nullptr},
    {"http://h/a%20b?c%2Fd", "http", "", "h", "", "/a%20b", "c%2Fd", "", nullptr},
    // An empty port is the same as none.
    {"http://h:/x", "http", "", "h", "", "/x", "", "", "http://h/x"},
    {"http://h:00080/", "http", "", "h", "00080", "/", "", "", nullptr},
    {"http://h:65535", "http", "", "h", "65535", "", "", "", nullptr},
    // A request target of a CONNECT: no scheme name before the colon.
    {"10.0.0.1:443", "", "", "", "", "10.0.0.1:443", "", "", nullptr},
    {"*", "", "", "", "", "*", "", "", nullptr},
    {"http://@h/", "http", "", "h", "", "/", "", "", nullptr},
    {"http://[v7.a:b]/", "http", "", "v7.a:b", "", "/", "", "", nullptr},
};

struct ResolveCase {
    const char* reference;
    const char* expected;
};

// Against the base "http://a/b/c/d;p?q".
const ResolveCase kResolveCases[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

// text is a std::string so that a NUL byte can be inside it. Its length of 12 is given explicitly
// because construction from a plain literal would stop at the NUL.
struct MalformedCase {
    std::string text;
    const char* why;
};

const MalformedCase kMalformedCases[] = {
    {"http://h:65536/", "port out of range"},
    {"http://h:99999999999999999999/", "port far out of range"},
    {"http://h:8o/", "port with a letter"},
    {"http://h:-1/", "negative port"},
    {"http://[::1/", "unclosed bracket"},
    {"http://[::1]x/", "text after the literal"},
    {"http://[::g]/", "bad IPv6 literal"},
    {"http://[]/", "empty literal"},
    {"http://[fe80::1%eth0]/", "zone id without encoded percent"},
    {"http://h h/", "blank in host"},
    {"http://h/a b", "blank in path"},
    {"http://h/a\tb", "tab"},
    {"http://h/a\nb", "line feed"},
    {std::string("http://h/a\0b", 12), "NUL"},
    {"http://h/a\x7f", "DEL"},
    {"http://h/\xc3\xa9", "byte above 0x7f"},
    {"http://h/%zz", "broken escape"},
    {"http://h/%4", "escape cut at the end"},
    {"http://ho<st/", "character not allowed in a host"},
    {"http://u@v@h/", "at sign in user info"},
};

}  // namespace

TEST(URI_t, ParsesComponents) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        // Every parsed URI must turn back into its text, or into back where that is set, and
        // reparsing that text must give an equal URI with the same host and path.
        URI_t u(c.text);
        EXPECT_EQ(u.GetScheme(), c.scheme);
        EXPECT_EQ(u.GetUserInfo(), c.userInfo);
        EXPECT_EQ(u.GetHost(), c.host);
        EXPECT_EQ(u.GetPort(), c.port);
        EXPECT_EQ(u.GetPath(), c.path);
        EXPECT_EQ(u.GetQuery(), c.query);
        EXPECT_EQ(u.GetFragment(), c.fragment);
        EXPECT_EQ(u.ToString(), c.back ? c.back : c.text);
        // A URI counts as absolute exactly when its scheme is non-empty.
        EXPECT_EQ(u.IsAbsolute(), *c.scheme != '\0');
        URI_t again(u.ToString());
        EXPECT_EQ(again, u);
        EXPECT_EQ(again.GetHost(), u.GetHost());
        EXPECT_EQ(again.GetPath(), u.GetPath());
    }
}

TEST(URI_t, DelimitersOfEmptyComponentsAreKept) {
    URI_t withQuery("http://h/?");
    URI_t without("http://h/");
    EXPECT_TRUE(withQuery.HasQuery());
    EXPECT_FALSE(without.HasQuery());
    EXPECT_NE(withQuery, without);
    EXPECT_TRUE(URI_t("file:///x").HasAuthority());
    EXPECT_FALSE(URI_t("file:/x").HasAuthority());
}

// GetHostAndPort puts the brackets back around an IPv6 host. GetPortNumber is -1 when there is no
// port.
TEST(URI_t, HostAndPortRestoreBrackets) {
    EXPECT_EQ(URI_t("https://[2001:db8::7]:8443/x").GetHostAndPort(), "[2001:db8::7]:8443");
    EXPECT_EQ(URI_t("https://h.example/x").GetHostAndPort(), "h.example");
    EXPECT_EQ(URI_t("http://h:1920").GetPortNumber(), 1920);
    EXPECT_EQ(URI_t("http://h").GetPortNumber(), -1);
}

// The authority is put in from its parts: the host must be a host, the port digits; the rest of
// the URI stays as it was, and the result reads back the same.
TEST(URI_t, WithAuthorityReplacesHostAndPortOnly) {
    const URI_t base("http://localhost/a/b?q=1#f");
    struct Case {
        const char* host;
        const char* port;
        const char* expected;
    };
    for (const Case& c :
         {Case{"h", "", "http://h/a/b?q=1#f"}, Case{"h.example", "81", "http://h.example:81/a/b?q=1#f"},
          Case{"::1", "8080", "http://[::1]:8080/a/b?q=1#f"}, Case{"10.0.0.1", "", "http://10.0.0.1/a/b?q=1#f"}}) {
        SCOPED_TRACE(c.host);
        // base is const, so WithAuthority returns a new URI. An IPv6 host gets brackets, as in
        // "::1" with "8080" giving "[::1]:8080".
        const URI_t u = base.WithAuthority(c.host, c.port);
        EXPECT_EQ(u.ToString(), c.expected);
        EXPECT_EQ(URI_t(u.ToString()), u);
        EXPECT_EQ(u.GetPath(), "/a/b");
        EXPECT_EQ(u.GetQuery(), "q=1");
    }
    // The old user info is dropped. A URI without authority whose path is "x" becomes "//h/x": a
    // '/' is put before the path so it stays separate from the host.
    EXPECT_EQ(URI_t("http://u@old:1/x").WithAuthority("new", "").ToString(), "http://new/x");
    EXPECT_EQ(URI_t("x").WithAuthority("h", "").ToString(), "//h/x");
    // Refused hosts: delimiters, user info, a blank, the empty text, a host already bracketed, a
    // host with a port, a broken escape and a control character.
    for (const char* host : {"a/b", "a?b", "a#b", "u@h", "a b", "", "[::1]", "a:1", "a%zz", "\x01"}) {
        SCOPED_TRACE(host);
        EXPECT_THROW(base.WithAuthority(host, ""), MalformedURIException_t);
    }
    // The port must be digits only and at most 65535, so a letter, 65536, a sign and a leading
    // blank are refused.
    for (const char* port : {"8x", "65536", "-1", " 80"}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(base.WithAuthority("h", port), MalformedURIException_t);
    }
}

// A default URI, a null pointer, String_t::Null and "" all equal the empty URI.
TEST(URI_t, EmptyAndNull) {
    URI_t empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_FALSE(empty.IsAbsolute());
    EXPECT_EQ(empty.ToString(), "");
    EXPECT_EQ(empty.ToCharArray().GetLength(), 0);
    EXPECT_EQ(URI_t(static_cast<const char*>(nullptr)), empty);
    EXPECT_EQ(URI_t(KaPaxStr::String_t::Null), empty);
    EXPECT_EQ(URI_t(""), empty);
}

// Equality compares the text, so a host differing only in case makes the URIs unequal.
TEST(URI_t, EqualityIsByText) {
    EXPECT_EQ(URI_t("http://h/a"), URI_t(KaPaxStr::String_t("http://h/a")));
    EXPECT_NE(URI_t("http://h/a"), URI_t("http://H/a"));
    EXPECT_EQ(URI_t("http://h/a").ToCharArray(), "http://h/a");
}

TEST(URI_t, ResolvesReferenceExamples) {
    URI_t base("http://a/b/c/d;p?q");
    for (const ResolveCase& c : kResolveCases) {
        SCOPED_TRACE(c.reference);
        URI_t r = base.Resolve(URI_t(c.reference));
        EXPECT_EQ(r.ToString(), c.expected);
        // Each resolved result must also survive a round trip through its text.
        EXPECT_EQ(URI_t(r.ToString()), r);
    }
}

// Resolving "..//x" against "a:/b" leaves a path starting with "//", which as text would read as
// an authority. The resolved text must reparse with no authority and the same path.
TEST(URI_t, ResolvedTextStaysReparsable) {
    // Dot removal must not turn a path into an authority ...
    URI_t r = URI_t("a:/b").Resolve(URI_t("..//x"));
    EXPECT_FALSE(r.HasAuthority());
    URI_t again(r.ToString());
    EXPECT_FALSE(again.HasAuthority());
    EXPECT_EQ(again.GetPath(), r.GetPath());
    // ... nor a first segment into a scheme.
    URI_t s = URI_t("x/y").Resolve(URI_t("../../a:b"));
    // "../../a:b" leaves "a:b" as the first segment, which as text would read as a scheme.
    // Reparsing must still give no scheme and the same path.
    EXPECT_EQ(URI_t(s.ToString()).GetScheme(), "");
    EXPECT_EQ(URI_t(s.ToString()).GetPath(), s.GetPath());
}

TEST(URI_t, RejectsMalformedText) {
    for (const MalformedCase& c : kMalformedCases) {
        SCOPED_TRACE(c.why);
        // Built through String_t from the std::string, so that an embedded NUL reaches the parser.
        EXPECT_THROW(URI_t{KaPaxStr::String_t(c.text)}, MalformedURIException_t);
    }
}

TEST(URI_t, BoundsTheLength) {
    std::string ok = "http://h/" + std::string(URI_t::MaxLength - 9, 'a');
    EXPECT_EQ(URI_t(KaPaxStr::String_t(ok)).GetPath().GetLength(), URI_t::MaxLength - 8);
    EXPECT_THROW(URI_t(KaPaxStr::String_t(ok + "a")), MalformedURIException_t);
}

TEST(URI_t, ErrorIsAnIOExceptionWithAPrintableExcerpt) {
    try {
        URI_t u("http://h/\x01\x02" + std::string(500, 'x'));
        FAIL() << "accepted a control character";
    } catch (const KaPaxIo::IOException_t& e) {
        std::string text = e.GetMessageList().Format().Std();
        EXPECT_NE(text.find("position 9"), std::string::npos) << text;
        EXPECT_LT(text.size(), 300u);
        for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    }
}

// Encode escapes the blank, '%' and bytes above 0x7f in upper-case hex and keeps '/'. With "" as
// second argument, '/' is escaped too. Decode accepts lower-case hex but refuses a cut or non-hex
// escape. An encoded path parses back unchanged.
TEST(URI_t, EncodeAndDecodeArePercentEncoding) {
    EXPECT_EQ(URI_t::Encode("a b/c%d\xc3\xa9"), "a%20b/c%25d%C3%A9");
    EXPECT_EQ(URI_t::Encode("a/b", ""), "a%2Fb");
    EXPECT_EQ(URI_t::Decode("a%20b/c%25d%c3%A9"), "a b/c%d\xc3\xa9");
    EXPECT_THROW(URI_t::Decode("a%2"), MalformedURIException_t);
    EXPECT_THROW(URI_t::Decode("a%g0"), MalformedURIException_t);
    std::string encoded = URI_t::Encode("/dir name/ü?x").Std();
    EXPECT_EQ(URI_t(KaPaxStr::String_t("http://h" + encoded)).GetPath(), KaPaxStr::String_t(encoded));
}

namespace {

// Every component and delimiter of `u` equal to those of `expected`.
void ExpectSameURI(const URI_t& u, const URI_t& expected) {
    // Compares the presence flags as well as the text, since an empty component and a missing one
    // give the same getter value.
    EXPECT_EQ(u.ToString(), expected.ToString());
    EXPECT_EQ(u.GetScheme(), expected.GetScheme());
    EXPECT_EQ(u.GetUserInfo(), expected.GetUserInfo());
    EXPECT_EQ(u.GetHost(), expected.GetHost());
    EXPECT_EQ(u.GetPort(), expected.GetPort());
    EXPECT_EQ(u.GetPath(), expected.GetPath());
    EXPECT_EQ(u.GetQuery(), expected.GetQuery());
    EXPECT_EQ(u.GetFragment(), expected.GetFragment());
    EXPECT_EQ(u.HasAuthority(), expected.HasAuthority());
    EXPECT_EQ(u.HasQuery(), expected.HasQuery());
    EXPECT_EQ(u.HasFragment(), expected.HasFragment());
    EXPECT_EQ(u.GetHostAndPort(), expected.GetHostAndPort());
}

}  // namespace

// One URI refilled with every text in turn, each after a URI with every component: nothing of
// the one before stays.
TEST(URI_t, AssignParsesAsTheConstructorDoesWhateverTheURIHeldBefore) {
    const char* full = "https://user@[2001:db8::7]:8443/a/b/c?query=1#fragment";
    URI_t u;
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.text);
        // The URI is filled with every component first, so anything left over from it would show
        // after the second Assign.
        u.Assign(full);
        u.Assign(c.text);
        ExpectSameURI(u, URI_t(c.text));
    }
}

TEST(URI_t, AssignOfMalformedTextLeavesTheEmptyReference) {
    for (const MalformedCase& c : kMalformedCases) {
        SCOPED_TRACE(c.why);
        URI_t u("https://user@h:1/p?q#f");
        // A failed Assign must leave the empty URI, not the value held before.
        EXPECT_THROW(u.Assign(c.text), MalformedURIException_t);
        ExpectSameURI(u, URI_t());
    }
}

// In place as WithAuthority gives it; a refused host or port, or a result over MaxLength,
// changes nothing.
TEST(URI_t, SetAuthorityIsWithAuthorityInPlaceAndChangesNothingWhenItFails) {
    // On each text, a successful SetAuthority must equal WithAuthority on a copy. A refused host,
    // port or empty host must leave the URI as parsed.
    for (const char* text : {"http://localhost/a/b?q=1#f", "http://u@old:1/x", "x", "", "/p"}) {
        for (const auto& [host, port] : {std::pair{"h", ""}, std::pair{"::1", "8080"}, std::pair{"10.0.0.1", "81"}}) {
            SCOPED_TRACE(std::string(text) + " " + host);
            URI_t u(text);
            u.SetAuthority(host, port);
            ExpectSameURI(u, URI_t(text).WithAuthority(host, port));
        }
        for (const auto& [host, port] : {std::pair{"a/b", ""}, std::pair{"h", "65536"}, std::pair{"", ""}}) {
            SCOPED_TRACE(std::string(text) + " refused " + host);
            URI_t u(text);
            EXPECT_THROW(u.SetAuthority(host, port), MalformedURIException_t);
            ExpectSameURI(u, URI_t(text));
        }
    }
    // longest is exactly MaxLength. Replacing "h" with "hh" would exceed it by one and is refused
    // without change, while "g" keeps the length at MaxLength.
    const std::string longest = "http://h/" + std::string(URI_t::MaxLength - 9, 'a');
    URI_t u{KaPaxStr::String_t(longest)};
    EXPECT_THROW(u.SetAuthority("hh", ""), MalformedURIException_t);
    EXPECT_EQ(u.ToString(), longest);
    u.SetAuthority("g", "");
    EXPECT_EQ(u.ToString().GetLength(), URI_t::MaxLength);
}
