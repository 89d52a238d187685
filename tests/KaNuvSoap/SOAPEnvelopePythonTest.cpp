// Envelopes and argument texts crossing to another SOAP peer: Debian's Python reads what
// the library writes (xml.etree, datetime, the XML Schema lexical forms), and the
// library reads what Python writes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include "KaNuvSoap/SOAPArgBool.h"
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgDate.h"
#include "KaNuvSoap/SOAPArgDateTime.h"
#include "KaNuvSoap/SOAPArgDateTime_64.h"
#include "KaNuvSoap/SOAPArgDateTime_ex.h"
#include "KaNuvSoap/SOAPArgDate_64.h"
#include "KaNuvSoap/SOAPArgDate_ex.h"
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvSoap/SOAPArgDuration.h"
#include "KaNuvSoap/SOAPArgFloat.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgLong.h"
#include "KaNuvSoap/SOAPArgShort.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgTime.h"
#include "KaNuvSoap/SOAPArgUInt.h"
#include "KaNuvSoap/SOAPArgULong.h"
#include "KaNuvSoap/SOAPArgURI.h"
#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaNuvSoap/SOAPEnvelope.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaNuvSoap/SoapInvalidVersionException.h"
#include "KaNuvSoap/SoapPythonSupport.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

// One line per element in document order: depth, tag in Clark notation, the
// declarations it makes, its attributes and, without children, its text.
const char* const EnvelopeScript = R"PY(
import json, sys
import xml.etree.ElementTree as ET
data = open(sys.argv[1], "rb").read()
print("decl" if data.startswith(b"<?xml") else "nodecl")
pending, depth = [], 0
for event, item in ET.iterparse(sys.argv[1], events=("start-ns", "start", "end")):
    if event == "start-ns":
        pending.append(list(item))
    elif event == "start":
        print(json.dumps([depth, item.tag, sorted(pending), sorted(item.attrib.items())]))
        pending = []
        depth += 1
    else:
        depth -= 1
        if len(item) == 0:
            print(json.dumps(["text", item.tag, item.text or ""]))
)PY";

// Writes envelopes of another peer with xml.etree into the given directory.
const char* const WriterScript = R"PY(
import sys
import xml.etree.ElementTree as ET
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
ET.register_namespace("soap", ENV)
ET.register_namespace("o", "urn:other")
ET.register_namespace("m", "urn:m")
def env(ns=ENV):
    return ET.Element("{%s}Envelope" % ns)
def write(root, name):
    ET.ElementTree(root).write(sys.argv[1] + "/" + name, encoding="utf-8", xml_declaration=True)

root = env()
fault = ET.SubElement(ET.SubElement(root, "{%s}Body" % ENV), "{%s}Fault" % ENV)
ET.SubElement(fault, "faultcode").text = "soap:Server.Database"
ET.SubElement(fault, "faultstring").text = "database gone"
ET.SubElement(fault, "detail").text = "table locked"
write(root, "fault.xml")

root = env("urn:other")
ET.SubElement(root, "{urn:other}Body")
write(root, "other.xml")

write(ET.Element("{%s}Body" % ENV), "body.xml")

root = env()
ET.SubElement(root, "{%s}Header" % ENV)
write(root, "nobody.xml")

root = env()
method = ET.SubElement(ET.SubElement(root, "{%s}Body" % ENV), "{urn:m}Echo")
ET.SubElement(method, "count").text = "12"
ET.SubElement(method, "when").text = "2009-06-09T10:20:30.250000+02:00"
ET.SubElement(method, "name").text = "caf\u00e9 & <tea>"
write(root, "method.xml")
)PY";

// Checks each line "<kind> <text>" against the XML Schema lexical form of its kind and
// Python's own readers; for date-times, also that the instant and offset given after the
// text are the ones Python reads.
const char* const TextScript = R"PY(
import datetime, re, sys
ZONE = r"(Z|[+-]\d{2}:\d{2})?"
DATE = re.compile(r"-?\d{4,}-\d{2}-\d{2}" + ZONE + "$")
DATETIME = re.compile(r"-?\d{4,}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?" + ZONE + "$")
TIME = re.compile(r"\d{2}:\d{2}:\d{2}(\.\d+)?" + ZONE + "$")
DURATION = re.compile(r"-?P(?=\d|T\d)(\d+Y)?(\d+M)?(\d+D)?(T(?=\d)(\d+H)?(\d+M)?(\d+(\.\d+)?S)?)?$")
bad = count = 0
for line in open(sys.argv[1]):
    parts = line.split()
    kind, text = parts[0], parts[1]
    count += 1
    ok = True
    try:
        if kind == "date":
            ok = bool(DATE.match(text))
            if ok and not text.startswith("-") and 1 <= int(text[:4]) <= 9999 and len(text.split("-")[0]) == 4:
                datetime.date.fromisoformat(text[:10])
        elif kind == "dateTime":
            ok = bool(DATETIME.match(text))
            if ok and not text.startswith("-") and len(text.split("-")[0]) == 4 and int(text[:4]) >= 1:
                d = datetime.datetime.fromisoformat(text)
                offset = 0 if d.tzinfo is None else int(d.utcoffset().total_seconds() // 60)
                if d.tzinfo is None:
                    d = d.replace(tzinfo=datetime.timezone.utc)
                ok = int(d.timestamp()) == int(parts[2]) and offset == int(parts[3])
        elif kind == "time":
            ok = bool(TIME.match(text))
            datetime.time.fromisoformat(text)
        else:
            ok = bool(DURATION.match(text))
    except ValueError as e:
        ok = False
    if not ok:
        bad += 1
        print("refused", line.strip())
print("checked", count, "bad", bad)
)PY";

// Texts of Python's own writer with the instant and offset they stand for.
const char* const IsoScript = R"PY(
import datetime
zones = [datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=2)),
         datetime.timezone(datetime.timedelta(hours=-9, minutes=-30))]
for year in (1, 999, 1969, 1970, 2009, 2038, 2100, 9999):
    for zone in zones:
        for micro in (0, 250000, 123456):
            d = datetime.datetime(year, 6, 9, 10, 20, 30, micro, tzinfo=zone)
            print(d.isoformat(), int(d.replace(microsecond=0).timestamp()),
                  int(d.utcoffset().total_seconds() // 60))
)PY";

// Runs Python scripts against library output in a scratch directory, skipping when the interpreter
// at KaNuvSoapTest::Python is not executable.
class SOAPEnvelopePythonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // access with X_OK checks that the interpreter can be executed; GTEST_SKIP ends SetUp and
        // marks the test skipped rather than failed.
        if (access(KaNuvSoapTest::Python, X_OK) != 0)
            GTEST_SKIP() << KaNuvSoapTest::Python << " is not installed (scripts/install-deps.sh)";
        // Each script and data file is written under dir.path, so an empty path stops the test
        // here.
        ASSERT_FALSE(dir.path.empty());
    }
    // Writes the script to script.py in the scratch directory and runs it with the argument; the
    // tests treat the returned text as the script's output.
    std::string Run(const char* script, const std::string& argument) {
        return KaNuvSoapTest::RunPython(dir.Write("script.py", script), argument);
    }
    // Feeds the whole file to SOAPEnvelope::ReadFrom as UTF-8, with the argument list it should
    // fill; the defaults pass no arguments.
    void ReadFile(SOAPEnvelope& e, const std::string& name, int count = 0, const SOAPArg** args = nullptr) {
        std::ifstream in(dir.path + "/" + name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A missing or empty file fails here with its name rather than reaching the parser; the
        // ASSERT only returns from this helper, so the caller carries on.
        ASSERT_FALSE(bytes.empty()) << name;
        e.ReadFrom(KaPaxIo::CharArrayInputStream_t(bytes.data(), static_cast<int>(bytes.size())), "UTF-8", count, args);
    }
    KaNuvSoapTest::ScratchDir dir;
};

// Substring search: script lines are matched anywhere in the output, whatever their order.
bool Has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// Builds an envelope with a header entry, a method Calc in urn:calc and twenty arguments, one per
// argument type, each with its xsi:type attribute set. It then checks the tree, declarations and
// texts that Python's parser reports.
TEST_F(SOAPEnvelopePythonTest, LibraryEnvelopeWithEveryArgumentType) {
    SOAPEnvelope e;
    SOAPElement entry("h", "Trace", "urn:h");
    entry.AddNamespace(U("h").GetData(), U("urn:h").GetData());
    e.SetSOAPHeader(&entry);
    e.SetMethod("m", "Calc", "urn:calc");
    const auto name = [](const char* n) { return U(n); };
    // The vector keeps each name text for the whole test, so the pointers handed to the arguments
    // stay valid while the arguments are used.
    const auto n =
        std::vector{name("a0"),  name("a1"),  name("a2"),  name("a3"),  name("a4"),  name("a5"),  name("a6"),
                    name("a7"),  name("a8"),  name("a9"),  name("a10"), name("a11"), name("a12"), name("a13"),
                    name("a14"), name("a15"), name("a16"), name("a17"), name("a18"), name("a19")};
    SOAPArgBool a0(n[0].GetData(), true);
    SOAPArgByteArray a1(n[1].GetData(), KaPaxArray::CharArray_t("hi"));
    SOAPArgDouble a2(n[2].GetData(), 2.5);
    SOAPArgFloat a3(n[3].GetData(), 0.5f);
    SOAPArgInt a4(n[4].GetData(), -4);
    SOAPArgLong a5(n[5].GetData(), static_cast<std::int64_t>(-5000000000LL));
    SOAPArgShort a6(n[6].GetData(), static_cast<short>(6));
    SOAPArgUInt a7(n[7].GetData(), 7u);
    SOAPArgULong a8(n[8].GetData(), static_cast<std::uint64_t>(8));
    SOAPArgString a9(n[9].GetData(), "nine");
    SOAPArgURI a10(n[10].GetData(), KaPaxNet::URI_t("http://h/10"));
    const auto eleven = U("eleven");
    SOAPArgUnicodeString a11(n[11].GetData(), eleven.GetData());
    // 1244498400 is 2009-06-08T22:00:00Z; 120 minutes ahead puts it at midnight, so the date reads
    // 2009-06-09+02:00.
    SOAPArgDate a12(n[12].GetData(), XSDDate{1244498400, 120});
    SOAPArgDate_ex a13(n[13].GetData(), XSDDate_ex{-86400, 0});
    SOAPArgDate_64 a14(n[14].GetData(), XSDDate_64{4107542400LL, 0});
    // 1244560830 is 15:20:30 UTC on 2009-06-09; five hours behind gives 10:20:30-05:00.
    SOAPArgDateTime a15(n[15].GetData(), XSDDateTime{1244560830, -300});
    // One second before the epoch with offset 0 is written without a zone: 1969-12-31T23:59:59.
    SOAPArgDateTime_ex a16(n[16].GetData(), XSDDateTime_ex{-1, 0});
    // 330 minutes ahead turns 00:00 UTC on 2100-03-01 into 05:30:00+05:30.
    SOAPArgDateTime_64 a17(n[17].GetData(), XSDDateTime_64{4107542400LL, 330});
    SOAPArgTime a18(n[18].GetData(), XSDTime{9, 5, 3, -60});
    SOAPArgDuration a19(n[19].GetData(), XSDDuration{true, 1, 0, 0, 0, 0, 1.5});
    const SOAPArg* args[] = {&a0,  &a1,  &a2,  &a3,  &a4,  &a5,  &a6,  &a7,  &a8,  &a9,
                             &a10, &a11, &a12, &a13, &a14, &a15, &a16, &a17, &a18, &a19};
    // SetTypeAttribute needs a non-const argument; the cast is well defined because each argument
    // is a non-const local.
    for (const SOAPArg* arg : args) const_cast<SOAPArg*>(arg)->SetTypeAttribute();
    e.SetArgs(20, args);

    // Indented output without a declaration goes to env.xml, and the script prints one line per
    // element with its depth.
    const std::string out = Run(EnvelopeScript, dir.Write("env.xml", e.ToCharArray(true).ToStdString()));
    const std::string env = "http://schemas.xmlsoap.org/soap/envelope/";
    // The writer adds no <?xml declaration.
    EXPECT_EQ(out.substr(0, 7), "nodecl\n") << out;
    // Depth 0 is the envelope, declaring SOAP-ENV, xs and xsi and carrying encodingStyle in the
    // envelope namespace. The script sorts both lists, so the expected order here is fixed.
    EXPECT_TRUE(Has(out, "[0, \"{" + env + "}Envelope\", [[\"SOAP-ENV\", \"" + env +
                             "\"], [\"xs\", \"http://www.w3.org/2001/XMLSchema\"], [\"xsi\", "
                             "\"http://www.w3.org/2001/XMLSchema-instance\"]], [[\"{" +
                             env + "}encodingStyle\", \"http://schemas.xmlsoap.org/soap/encoding/\"]]]"))
        << out;
    // The header entry is written before the body.
    EXPECT_LT(out.find("}Header"), out.find("}Body")) << out;
    // The method sits at depth 2, under Envelope and Body, and declares only its own prefix.
    EXPECT_TRUE(Has(out, "[2, \"{urn:calc}Calc\", [[\"m\", \"urn:calc\"]], []]")) << out;
    // A null entry skips that check: a11 has no expected xsi:type, and a2 and a3 have no expected
    // text below.
    const char* const types[] = {"boolean",     "base64Binary", "double",   "float",    "int",   "long",    "short",
                                 "unsignedInt", "unsignedLong", "string",   "anyURI",   nullptr, "date",    "date",
                                 "date",        "dateTime",     "dateTime", "dateTime", "time",  "duration"};
    const char* const texts[] = {"true",
                                 "aGk=",
                                 nullptr,
                                 nullptr,
                                 "-4",
                                 "-5000000000",
                                 "6",
                                 "7",
                                 "8",
                                 "nine",
                                 "http://h/10",
                                 "eleven",
                                 "2009-06-09+02:00",
                                 "1969-12-31",
                                 "2100-03-01",
                                 "2009-06-09T10:20:30-05:00",
                                 "1969-12-31T23:59:59",
                                 "2100-03-01T05:30:00+05:30",
                                 "09:05:03-01:00",
                                 "P1YT1.5S"};
    // Each argument sits at depth 3 with no declarations and xsi:type as its only attribute; its
    // text is what Python reads from the childless element.
    for (int i = 0; i < 20; ++i) {
        const std::string arg = "a" + std::to_string(i);
        if (types[i]) {
            EXPECT_TRUE(Has(out, "[3, \"" + arg +
                                     "\", [], [[\"{http://www.w3.org/2001/XMLSchema-instance}type\", "
                                     "\"xs:" +
                                     types[i] + "\"]]]"))
                << arg << "\n"
                << out;
        }
        if (texts[i]) {
            EXPECT_TRUE(Has(out, "[\"text\", \"" + arg + "\", \"" + texts[i] + "\"]")) << arg << "\n" << out;
        }
    }
}

// Writes a Client fault with an actor and a detail, then checks each fault part Python reads.
TEST_F(SOAPEnvelopePythonTest, LibraryFault) {
    SOAPEnvelope e;
    e.SetSOAPFault(SoapFaultException(SOAPFaultCode::Client, KaPaxNet::URI_t("http://actor/x"),
                                      SOAPFaultDetail(42, "KaPaxIo::IOException_t", "read failed")));
    const std::string out = Run(EnvelopeScript, dir.Write("fault.xml", e.ToCharArray(false).ToStdString()));
    // The detail namespace is taken from a fresh SOAPFaultDetail's first child, so the test does
    // not spell it out.
    const std::string detailNs =
        KaPaxStr::String_t(SOAPFaultDetail(1, "", "").GetChildElement(0)->GetNamespaceUri()).Std();
    // The code is written with the SOAP-ENV prefix, and the fault string is the code's own text.
    EXPECT_TRUE(Has(out, "[\"text\", \"faultcode\", \"SOAP-ENV:Client\"]")) << out;
    EXPECT_TRUE(
        Has(out, "[\"text\", \"faultstring\", \"" + SOAPFaultCode(SOAPFaultCode::Client).GetString().Std() + "\"]"))
        << out;
    EXPECT_TRUE(Has(out, "[\"text\", \"faultactor\", \"http://actor/x\"]")) << out;
    // nuvdetail is at depth 4, below Envelope, Body, Fault and detail. It declares the nuve prefix
    // for the detail namespace its children use.
    EXPECT_TRUE(Has(out, "[4, \"{" + detailNs + "}nuvdetail\", [[\"nuve\", \"" + detailNs + "\"]], []]")) << out;
    EXPECT_TRUE(Has(out, "[\"text\", \"{" + detailNs + "}errorcode\", \"42\"]")) << out;
    EXPECT_TRUE(Has(out, "[\"text\", \"{" + detailNs + "}exception\", \"KaPaxIo::IOException_t\"]")) << out;
    EXPECT_TRUE(Has(out, "[\"text\", \"{" + detailNs + "}message\", \"read failed\"]")) << out;
    // The Fault element at depth 2 declares SOAP-ENV on itself as well as being in that namespace.
    EXPECT_TRUE(Has(out,
                    "[2, \"{http://schemas.xmlsoap.org/soap/envelope/}Fault\", [[\"SOAP-ENV\", "
                    "\"http://schemas.xmlsoap.org/soap/envelope/\"]], []]"))
        << out;
}

TEST_F(SOAPEnvelopePythonTest, PythonEnvelopesReadByTheLibrary) {
    // WriterScript writes five envelopes into the scratch directory, with Python's own prefixes
    // and an XML declaration; each is read back, and all but the last must throw.
    Run(WriterScript, dir.path);
    SOAPEnvelope fault;
    try {
        ReadFile(fault, "fault.xml");
        ADD_FAILURE() << "no fault thrown";
    } catch (const SoapFaultException& f) {
        // A fault in the body makes ReadFrom throw SoapFaultException. The prefix of
        // soap:Server.Database is stripped, Server is the base type, and the detail's plain text
        // becomes the message.
        EXPECT_EQ(f.GetFaultCode()->GetCode(), "Server.Database");
        EXPECT_EQ(f.GetFaultCode()->GetBaseType(), SOAPFaultCode::Server);
        EXPECT_EQ(f.GetFaultCode()->GetString(), "database gone");
        ASSERT_NE(f.GetFaultDetail(), nullptr);
        EXPECT_EQ(f.GetFaultDetail()->GetMsg(), "table locked");
    }
    // The envelope still holds the fault element after the throw, with the prefix Python chose.
    ASSERT_NE(fault.GetSOAPFault(), nullptr);
    EXPECT_EQ(N(fault.GetSOAPFault()->GetPrefix()), "soap");

    SOAPEnvelope other;
    try {
        // An envelope in urn:other is refused as another version, with message 26 naming the
        // namespace.
        ReadFile(other, "other.xml");
        ADD_FAILURE();
    } catch (const SoapInvalidVersionException& x) {
        EXPECT_EQ(KaNuvTest::MessageNumber(x), 26);
        EXPECT_EQ(x.GetMessageList().Get(0).GetParameters().at(0), "urn:other");
    }
    SOAPEnvelope body;
    try {
        // A Body as root gives message 25, naming the element found and the expected Envelope.
        ReadFile(body, "body.xml");
        ADD_FAILURE();
    } catch (const SoapInvalidDocumentExecption& x) {
        EXPECT_EQ(KaNuvTest::MessageNumber(x), 25);
        EXPECT_EQ(x.GetMessageList().Get(0).GetParameters().at(0), "Body");
        EXPECT_EQ(x.GetMessageList().Get(0).GetParameters().at(1), "Envelope");
    }
    SOAPEnvelope noBody;
    try {
        // An envelope with a header but no body gives message 27.
        ReadFile(noBody, "nobody.xml");
        ADD_FAILURE();
    } catch (const SoapInvalidDocumentExecption& x) {
        EXPECT_EQ(KaNuvTest::MessageNumber(x), 27);
    }

    int count = 0;
    XSDDateTime when{0, 0};
    char* name = nullptr;
    // Each argument is bound to a local through a pointer, and ReadFrom writes the read values
    // into them.
    SOAPArgInt countArg(U("count").GetData(), &count);
    SOAPArgDateTime whenArg(U("when").GetData(), &when);
    SOAPArgString nameArg(U("name").GetData(), &name);
    const SOAPArg* args[] = {&countArg, &whenArg, &nameArg};
    SOAPEnvelope method;
    ReadFile(method, "method.xml", 3, args);
    EXPECT_EQ(count, 12);
    // 10:20:30 on 2009-06-09 counted as UTC is 1244542830. The +02:00 offset moves the instant
    // 7200 seconds back, the .25 fraction is not kept in the whole-second time, and the offset is
    // stored as 120 minutes.
    EXPECT_EQ(when.time, 1244542830 - 7200);
    EXPECT_EQ(when.zoneOffset, 120);
    ASSERT_NE(name, nullptr);
    // Python's escaping is decoded back, and é arrives as UTF-8 bytes.
    EXPECT_EQ(std::string(name), "caf\xC3\xA9 & <tea>");
    EXPECT_EQ(N(method.GetSOAPMethod()->GetName()), "Echo");
}

// Writes every date and date-time text for ten instants and seven offsets, through the 64-bit
// converters and, where the instant fits 32 bits, the 32-bit ones, plus times and durations.
// TextScript checks each text against its XML Schema form and Python's readers.
TEST_F(SOAPEnvelopePythonTest, EveryDateTimeAndDurationTextIsValidForPython) {
    std::ostringstream lines;
    const std::int64_t instants[] = {0,         -1,           1244498400,     -14256000,      2147483647,
                                     INT32_MIN, 4107542400LL, -30610224000LL, 253402300799LL, -62135596800LL};
    // Offsets in minutes, including an odd 5 and fourteen hours ahead and twelve behind.
    const std::int32_t offsets[] = {0, 120, -300, -570, 5, 14 * 60, -12 * 60};
    for (const std::int64_t t : instants) {
        for (const std::int32_t o : offsets) {
            lines << "date " << N(SOAPArgDate_64::DateToUnicode(XSDDate_64{t, o})) << "\n";
            // Date-time lines also carry the instant and offset, which the script compares with
            // what datetime reads.
            lines << "dateTime " << N(SOAPArgDateTime_64::DateTimeToUnicode(XSDDateTime_64{t, o})) << " " << t << " "
                  << o << "\n";
            // The 32-bit converters only get instants inside int32, so INT32_MIN and 2147483647
            // are their bounds here.
            if (t >= INT32_MIN && t <= INT32_MAX) {
                const auto t32 = static_cast<std::int32_t>(t);
                lines << "date " << N(SOAPArgDate::DateToUnicode(XSDDate{t32, o})) << "\n";
                lines << "dateTime " << N(SOAPArgDateTime::DateTimeToUnicode(XSDDateTime{t32, o})) << " " << t << " "
                      << o << "\n";
            }
        }
    }
    for (const XSDTime t : {XSDTime{0, 0, 0, 0}, XSDTime{9, 5, 3, 0}, XSDTime{23, 59, 59, -60},
                            XSDTime{10, 20, 30, 330}, XSDTime{1, 2, 3, -570}})
        lines << "time " << N(SOAPArgTime::TimeToUnicode(t)) << "\n";
    // Durations include a negative sign, a negative field, and second values from 1e-7 to 1e300;
    // each text must still match the lexical pattern.
    for (const XSDDuration d : {XSDDuration{true, 1, 2, 3, 4, 5, 6.5}, XSDDuration{false, 0, 0, 1, 0, 0, 0},
                                XSDDuration{true, 0, 0, 0, 0, -30, 0}, XSDDuration{true, 0, 0, 0, 0, 0, 1e6},
                                XSDDuration{true, 0, 0, 0, 0, 0, 1.5}, XSDDuration{true, 0, 0, 0, 0, 0, 1e-7},
                                XSDDuration{true, 0, 0, 0, 1, 0, 0}, XSDDuration{true, 0, 0, 0, 0, 0, 1e300}})
        lines << "duration " << N(SOAPArgDuration::DurationToUnicode(d)) << "\n";
    const std::string out = Run(TextScript, dir.Write("texts.txt", lines.str()));
    // Refusals are printed before the summary, so output that starts with checked means none were
    // printed.
    EXPECT_EQ(out.substr(0, 8), "checked ") << out;
    // The count of refused lines must also be zero.
    EXPECT_NE(out.find(" bad 0"), std::string::npos) << out;
}

// Python's isoformat texts, for eight years, three zones and three microsecond values, must read
// to the whole-second instant and minute offset that Python printed beside them.
TEST_F(SOAPEnvelopePythonTest, PythonIsoformatTextsReadToTheirInstant) {
    const std::string out = Run(IsoScript, "");
    std::istringstream in(out);
    std::string text;
    std::int64_t time = 0;
    int offset = 0;
    int count = 0;
    // Reading stops at the first line that does not give three fields; the count check catches
    // short output.
    while (in >> text >> time >> offset) {
        ++count;
        const XSDDateTime_64 read = SOAPArgDateTime_64::UnicodeToDateTime(U(text.c_str()));
        EXPECT_EQ(read.time, time) << text;
        EXPECT_EQ(read.zoneOffset, offset) << text;
    }
    // 8 years × 3 zones × 3 microsecond values = 72 lines.
    EXPECT_EQ(count, 8 * 3 * 3);
}

}  // namespace
