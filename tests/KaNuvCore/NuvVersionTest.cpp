/*
 * Checks that NuvVersion and WhatString agree on one build identity. The three version getters
 * must return one text in a fixed dotted shape. The what-string block must open and close with its
 * marker lines. Each field getter's value must stand in the block on its own line, after a label
 * padded to a fixed width.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvCore/WhatString.h"

using namespace KaNuvCore;

TEST(NuvVersion, VersionTextsAgree) {
    EXPECT_STREQ(NuvVersion::Version(), NuvVersion::ComponentVersion());
    EXPECT_STREQ(NuvVersion::Version(), NuvVersion::FileVersion());
    std::string v = NuvVersion::Version();
    ASSERT_EQ(v.size(), 9u);  // NN.NN.NNN
    EXPECT_EQ(v[2], '.');
    EXPECT_EQ(v[5], '.');
}

TEST(NuvVersion, BlockStartsAndEndsWithMarkers) {
    std::string w = NuvVersion::What();
    EXPECT_EQ(w.rfind("@(#)BegWS    :1.0\n", 0), 0u);
    const std::string end = "@(#)EndWS    :\n";
    ASSERT_GE(w.size(), end.size());
    EXPECT_EQ(w.substr(w.size() - end.size()), end);
    // STREQ compares content, so the two getters agree on text without having to return the same
    // pointer.
    EXPECT_STREQ(WhatString::GetWhat(), NuvVersion::What());
}

TEST(NuvVersion, EveryFieldStandsAfterItsLabel) {
    std::string w = NuvVersion::What();
    struct {
        const char* label;
        const char* value;
    } fields[] = {
        {"CR", WhatString::GetCR()},
        {"Name", WhatString::GetName()},
        {"Ver", WhatString::GetVer()},
        {"FileN", WhatString::GetFileN()},
        {"FileV", WhatString::GetFileV()},
        {"Rtype", WhatString::GetRtype()},
        {"CBID", WhatString::GetCBID()},
        {"OS", WhatString::GetOS()},
        {"OSV", WhatString::GetOSV()},
        {"Arch", WhatString::GetArch()},
        {"Bits", WhatString::GetBits()},
        {"Desc", WhatString::GetDesc()},
        {"Build", WhatString::GetBuild()},
        {"BuildOS", WhatString::GetBuildOS()},
        {"Compiler", WhatString::GetCompiler()},
    };
    int lines = 0;
    for (char c : w) lines += c == '\n';
    // 17 newlines are one begin marker, one end marker and one line for each of the 15 fields in
    // the table.
    EXPECT_EQ(lines, 17);
    for (auto& f : fields) {
        std::string label = std::string("@(#)") + f.label;
        // Pads the label to 13 characters, the 4 of the marker plus 9. "@(#)CR" gains 7 spaces,
        // which gives the same width as "@(#)BegWS    :" before its colon.
        label.resize(4 + 9, ' ');
        std::string line = label + ":" + f.value + "\n";
        EXPECT_NE(w.find(line), std::string::npos) << line;
    }
    // Only the shape of the build id is fixed here, not its value.
    std::string cbid = WhatString::GetCBID();
    ASSERT_EQ(cbid.size(), 13u);
    EXPECT_EQ(cbid[8], '_');
}
