// The MIME type registry and its filter expressions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carving/mimematcher.h"
#include "carving/mimetypes.h"
#include "carving/support_carving.h"

using namespace kv;
using namespace kvtest;

namespace {

// Checks how MIME types are registered and picked by wildcard expressions. One test fills a
// registry from this list and runs a table of filters, comparing the chosen ids, turned back into
// texts, or the message of the exception thrown. The others try the wildcard matcher alone and the
// registry's handling of repeated, unknown and absent types. Position in the list matters, since
// ids follow the order of adding: image/jpeg is 0 and "!" is 6.
const std::vector<std::string> kTypes = {
    "image/jpeg", "image/png", "video/mpeg", "audio/mp3", "audio/wav", "image/tiff", "!",
};

// The selected types' texts, in id order.
std::vector<std::string> Selected(const TMimeTypes& types, const std::vector<uint16_t>& ids) {
    std::vector<std::string> texts;
    for (const uint16_t id : ids) {
        // getById gives nullptr for an id that was never handed out, so the ids must come from
        // this same registry.
        texts.push_back(types.getById(id)->MimeType);
    }
    return texts;
}

}  // namespace

TEST(MimeTypes, FilterTable) {
    TMimeTypes types;
    for (const std::string& t : kTypes) {
        types.Add(t, "x", "ico", nullptr);
    }
    struct Case {
        const char* filter;
        std::vector<std::string> selected;
        const char* error;  // the exception's message, or nullptr
    };
    const std::vector<std::string> images = {"image/jpeg", "image/png", "image/tiff"};
    const Case cases[] = {
        {"image/*", images, nullptr},
        {"*", kTypes, nullptr},
        {"", kTypes, nullptr},  // the empty filter selects every type
        {"image/jp?g", {"image/jpeg"}, nullptr},
        {"image/*|video/*", {"image/jpeg", "image/png", "video/mpeg", "image/tiff"}, nullptr},
        {"image/*&!image/jpeg", {"image/png", "image/tiff"}, nullptr},
        {"(image/*|audio/*)&!*mp*",
         {"image/jpeg", "image/png", "audio/wav", "image/tiff"},
         nullptr},
        {"!", {"!"}, nullptr},
        {"IMAGE/*", {}, nullptr},
        {"image/*|video/*&audio/*", {}, "Operator |& mismatch in expression : &audio/*"},
        {"(image/*", {}, "Parenthesis mismatch in expression : (image/*"},
        {"image/*)", {}, "Parenthesis mismatch in expression : image/*)"},
        {"a|", {}, "Missing operand in expression : a|"},
        {"()", {}, "Missing operand in expression : ()"},
        {"||", {}, "Missing operand in expression : ||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        // A failed parse leaves the ids the caller had.
        std::vector<uint16_t> ids = {4};
        if (c.error != nullptr) {
            try {
                types.getFilteredIds(c.filter, &ids);
                ADD_FAILURE() << "no exception";
            } catch (const WildcardException& e) {
                EXPECT_EQ(e.Message(), c.error);
            }
            EXPECT_EQ(ids, std::vector<uint16_t>{4});
        } else {
            types.getFilteredIds(c.filter, &ids);
            EXPECT_EQ(Selected(types, ids), c.selected);
        }
    }

    // Deep nesting is refused instead of exhausting the stack.
    const std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
    std::vector<uint16_t> ids;
    // The parentheses balance, so the depth alone has to cause the exception.
    EXPECT_THROW(types.getFilteredIds(deep, &ids), WildcardException);
}

TEST(MimeTypes, Wildcards) {
    EXPECT_TRUE(WildcardMatches("*", ""));
    // The second star has to run past the first b it meets and take YbZ.
    EXPECT_TRUE(WildcardMatches("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(WildcardMatches("a*b*c", "aXbYbZ"));
    EXPECT_TRUE(WildcardMatches("**?", "x"));
    EXPECT_FALSE(WildcardMatches("?", ""));
    // A long text against a pattern of many stars finishes at once.
    EXPECT_FALSE(WildcardMatches("*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(MimeTypes, Registry) {
    TMimeTypes types;
    std::vector<uint16_t> ids = {7};
    types.getFilteredIds("*", &ids);  // no types: nothing happens
    // Unlike a filter that matches nothing among existing types, an empty registry leaves the
    // caller's list as it was.
    EXPECT_EQ(ids, std::vector<uint16_t>{7});

    TFakeAnalyser first("AAAA", {"test/a"});
    TFakeAnalyser second("BBBB", {"test/b"});
    types.Add("application/msword", "doc", "ico_doc", &first);
    types.Add("image/jpeg", "jpg", "ico_photo", &first);
    // Adding a known type again keeps its id, extension and icon but takes over the new analyser.
    types.Add("application/msword", "dot", "ico_other", &second);
    EXPECT_EQ(types.getCount(), 2);
    TMimeType* word = types.findByMime("application/msword");
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->Id, 0);
    EXPECT_EQ(word->Extension, "doc");
    EXPECT_EQ(word->Icon, "ico_doc");
    EXPECT_EQ(word->Analyser, &second);
    EXPECT_EQ(types.getExtension("image/jpeg"), "jpg");
    // Lookup is case-sensitive, and an unknown type yields an empty extension.
    EXPECT_EQ(types.getExtension("image/JPEG"), "");
    EXPECT_EQ(types.getById(1)->MimeType, "image/jpeg");
    EXPECT_EQ(types.getById(2), nullptr);
}
