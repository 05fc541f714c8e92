// The update loader is as strict as a real one: every request that breaks a rule is refused
// with a non-zero result and changes nothing. Each case prepares the loader with requests that
// must all be accepted, then sends the one that must be refused.
#include "Fixture.h"

#include "tests/support/Frame.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <functional>

namespace InstrumentTest
{
namespace
{
namespace I = Tarka::Protocol::IT;
namespace U = Tarka::Protocol::UI;
using namespace Instrument;

// Read from a default Settings, which matches the loaders connected below because those tests
// change only startsInLoader. It must stay above kRules, whose steps are built from it during
// static initialization.
const uint32_t kAddress = Settings().regionAddress;
// The cases assume 16 such blocks in the region: Erase(16) is just outside it, and 16 * 65536 + 1
// is one byte too long.
constexpr uint32_t kBlock = 65536;
// Any value but zero makes the sum depend on the count: 99 bytes give 8910 and 100 bytes give
// 9000.
constexpr uint8_t kFill = 0x5A;

using Step = std::function<std::vector<Reply>(CHost&)>;

// Returns the request as a closure that copies its arguments, because the case tables are built
// before any host exists. The message is made only when a test runs the step against its own host.
Step Erase(uint32_t block, int32_t target = 0, uint16_t selector = 0)
{
    return [=](CHost& host) {
        I::CReqErase m(&host.IT());
        m.SetBlock(block);
        m.SetTarget(target);
        m.SetSelector(selector);
        return host.Exchange(m);
    };
}

Step Begin(uint32_t length, uint32_t address = kAddress, int32_t target = 0)
{
    return [=](CHost& host) {
        I::CReqXfrBegin m(&host.IT());
        m.SetAddress(address);
        m.SetLength(length);
        m.SetTarget(target);
        return host.Exchange(m);
    };
}

// The buffer lives inside the closure until Exchange returns. A count of 0 is allowed here and
// sends a message with no data, which EmptyData relies on.
Step Data(uint32_t count)
{
    return [=](CHost& host) {
        const Bytes bytes(count, kFill);
        I::CReqXfrData m(&host.IT());
        m.SetData(bytes.data(), count);
        return host.Exchange(m);
    };
}

// The sum of count bytes of kFill.
uint16_t SumOf(uint32_t count) { return static_cast<uint16_t>(count * kFill); }

// The checksum is given by the caller and not worked out from the data sent, so that a case can
// send a wrong one. SumOf keeps the low 16 bits: 729 bytes would sum to 65610 and give 74.
Step End(uint16_t checksum)
{
    return [=](CHost& host) {
        I::CReqXfrEnd m(&host.IT());
        m.SetChecksum(checksum);
        return host.Exchange(m);
    };
}

// The accessor is passed as a member pointer, since the protocol object belongs to a host that is
// known only when the step runs. The message goes out with the field values its constructor
// leaves.
template <class Msg>
Step Plain(Tarka::Port::CProtocolBase& (CHost::*protocol)())
{
    return [=](CHost& host) {
        Msg m(&(host.*protocol)());
        return host.Exchange(m);
    };
}

// A frame of the image-transfer protocol with any payload.
Step Raw(uint32_t protocolId, uint32_t version, uint32_t messageId, Bytes payload)
{
    // The payload is sent exactly as the case spells it, so a count inside it can disagree with
    // the bytes that follow.
    return [=](CHost& host) { return host.ExchangeRaw(TestSupport::MakeFrame(protocolId, version, messageId, payload)); };
}

// One refused request. The before steps must bring the loader to a state where the request breaks
// the intended rule and no other that would be answered first.
struct RuleCase
{
    // Becomes part of the test name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<Step> before; // each answered with result 0
    Step request;
    // Compared as a whole with the answer. Its first field must be the result code, because the
    // test also looks for that code in the loader's record.
    Reply refusal;
};

// Fits acknowledgements whose only field is the result. CRpyChecksum and CAckMemDump carry a
// second field, so their cases write the reply out in full.
Reply Ack(uint32_t protocol, const char* name, uint32_t result) { return {protocol, name, {result}}; }

// Limits are missed by one where possible: after 60 of 100 bytes, 41 more would make 101.
// EndBeforeEveryByte sends the right sum for its 99 bytes, so only the missing byte can be the
// cause. BeginLongerThanTheRegion erases nothing and still expects kOutOfRegion, so the region is
// checked before the erased blocks. In the raw data frames the first four bytes are the count,
// high byte first: 1 with two bytes behind it, then 9 with one.
const RuleCase kRules[] = {
    {"EraseOutsideTheRegion", {}, Erase(16), Ack(kIT, "CAckErase", kOutOfRegion)},
    {"EraseOfAnotherTarget", {}, Erase(0, 1), Ack(kIT, "CAckErase", kBadTarget)},
    {"EraseWithASelector", {}, Erase(0, 0, 1), Ack(kIT, "CAckErase", kBadTarget)},
    {"BeginElsewhereThanTheRegion", {Erase(0), Erase(1)}, Begin(100, kAddress + kBlock),
     Ack(kIT, "CAckXfrBegin", kBadTarget)},
    {"BeginOfAnotherTarget", {Erase(0)}, Begin(100, kAddress, 1), Ack(kIT, "CAckXfrBegin", kBadTarget)},
    {"BeginWithoutErase", {}, Begin(100), Ack(kIT, "CAckXfrBegin", kNotErased)},
    {"BeginLongerThanTheErasedBlocks", {Erase(0), Erase(1)}, Begin(2 * kBlock + 1),
     Ack(kIT, "CAckXfrBegin", kNotErased)},
    {"BeginOverBlocksWrittenSinceTheirErase", {Erase(0), Begin(100), Data(100), End(SumOf(100))},
     Begin(100), Ack(kIT, "CAckXfrBegin", kNotErased)},
    {"BeginLongerThanTheRegion", {}, Begin(16 * kBlock + 1), Ack(kIT, "CAckXfrBegin", kOutOfRegion)},
    {"BeginOfNothing", {Erase(0)}, Begin(0), Ack(kIT, "CAckXfrBegin", kOutOfRegion)},
    {"SecondBegin", {Erase(0), Begin(100)}, Begin(100), Ack(kIT, "CAckXfrBegin", kOutOfSequence)},
    {"DataBeforeBegin", {Erase(0)}, Data(10), Ack(kIT, "CAckXfrData", kOutOfSequence)},
    {"DataPastTheLength", {Erase(0), Begin(100), Data(60)}, Data(41), Ack(kIT, "CAckXfrData", kOverrun)},
    {"EmptyData", {Erase(0), Begin(100)}, Data(0), Ack(kIT, "CAckXfrData", kOverrun)},
    {"DataAfterTheEnd", {Erase(0), Begin(100), Data(100), End(SumOf(100))}, Data(1),
     Ack(kIT, "CAckXfrData", kOutOfSequence)},
    {"EndBeforeEveryByte", {Erase(0), Begin(100), Data(99)}, End(SumOf(99)), Ack(kIT, "CAckXfrEnd", kIncomplete)},
    {"EndWithAnotherSum", {Erase(0), Begin(100), Data(100)}, End(static_cast<uint16_t>(SumOf(100) + 1)), Ack(kIT, "CAckXfrEnd", kChecksum)},
    {"EndWithoutBegin", {}, End(0), Ack(kIT, "CAckXfrEnd", kOutOfSequence)},
    {"DataWithATrailingByte", {Erase(0), Begin(100)}, Raw(2, 1, I::CReqXfrData::kId, {0, 0, 0, 1, 7, 7}),
     Ack(kIT, "CAckXfrData", kMalformed)},
    {"DataCountPastThePayload", {Erase(0), Begin(100)}, Raw(2, 1, I::CReqXfrData::kId, {0, 0, 0, 9, 7}),
     Ack(kIT, "CAckXfrData", kMalformed)},
    {"EraseTooShort", {}, Raw(2, 1, I::CReqErase::kId, {0, 0, 0, 0, 0, 0}), Ack(kIT, "CAckErase", kMalformed)},
    {"Reset", {}, Plain<I::CReqReset>(&CHost::IT), Ack(kIT, "CAckReset", kUnsupported)},
    {"Checksum", {}, Plain<I::CReqChecksum>(&CHost::IT), {kIT, "CRpyChecksum", {kUnsupported, 0}}},
    {"MemoryDump", {}, Plain<I::CReqMemDump>(&CHost::IT), {kIT, "CAckMemDump", {kUnsupported, 0}}},
    {"MemoryWrite", {}, Plain<I::CReqMemWrite>(&CHost::IT), Ack(kIT, "CAckMemWrite", kUnsupported)},
    {"DisplayEndWithoutBegin", {}, Plain<U::CReqEnd>(&CHost::UI), Ack(kUI, "CAckEnd", kOutOfSequence)},
    {"SecondDisplayBegin", {Plain<U::CReqBegin>(&CHost::UI)}, Plain<U::CReqBegin>(&CHost::UI),
     Ack(kUI, "CAckBegin", kOutOfSequence)},
};

// An erase while a transfer is open comes from a new host session (the one that began the
// transfer is gone): the loader drops the unfinished transfer, never installs it, and takes
// the new session's erase, begin, data and end.
TEST_F(InstrumentFixture, AnEraseDuringATransferDropsItAndANewSessionCompletes)
{
    Settings settings;
    settings.startsInLoader = true;
    Connect(settings);
    // The first transfer stops at 60 of its 100 bytes. The second Erase(0) must be accepted in the
    // middle of it, and the count must start again: 100 bytes are expected at the end, not 160.
    const std::vector<Step> steps = {Erase(0), Begin(100), Data(60), Erase(0), Begin(100), Data(100),
                                     End(SumOf(100))};
    for (size_t k = 0; k < steps.size(); ++k)
    {
        const std::vector<Reply> replies = steps[k](host);
        ASSERT_EQ(replies.size(), 1u) << "step " << k;
        EXPECT_EQ(replies[0].fields.at(0), 0u) << "step " << k << " " << replies[0].name;
    }
    const Record record = synth->GetRecord();
    EXPECT_EQ(record.transfersAbandoned, 1);
    EXPECT_FALSE(record.transfer.open);
    EXPECT_EQ(record.transfer.received, 100u);
    EXPECT_EQ(record.installs.size(), 1u) << "only the completed transfer is unpacked";
}

// Each case gets a fresh fixture, so no erase or open transfer is carried over from another case.
class RuleTest : public InstrumentFixture, public ::testing::WithParamInterface<RuleCase>
{
};

TEST_P(RuleTest, RefusedAndNothingChanges)
{
    Settings settings;
    settings.startsInLoader = true;
    Connect(settings);
    for (size_t k = 0; k < GetParam().before.size(); ++k)
    {
        const std::vector<Reply> replies = GetParam().before[k](host);
        ASSERT_EQ(replies.size(), 1u) << "step " << k;
        // Stops the case when a preparing step fails; otherwise the request could be refused for a
        // different reason than the one tested.
        ASSERT_EQ(replies[0].fields.at(0), 0u) << "step " << k << " " << replies[0].name;
    }
    // Taken after the preparing steps, so that only the effect of the refused request is compared.
    const Record before = synth->GetRecord();

    // Comparing the whole vector also requires that there is exactly one reply.
    EXPECT_EQ(GetParam().request(host), std::vector<Reply>{GetParam().refusal});

    const Record after = synth->GetRecord();
    // The message log is the one part of the record that must grow, by the refused request itself.
    // The check also guards the back() calls below.
    ASSERT_EQ(after.messages.size(), before.messages.size() + 1);
    EXPECT_EQ(after.messages.back().outcome, Outcome::Refused);
    EXPECT_EQ(after.messages.back().result, GetParam().refusal.fields[0]);
    EXPECT_EQ(after.flash, before.flash);
    EXPECT_EQ(after.erased, before.erased);
    EXPECT_EQ(after.eraseRequests, before.eraseRequests);
    // An open transfer survives a refusal: after EndWithAnotherSum it is still open with its 100
    // bytes counted.
    EXPECT_EQ(after.transfer.open, before.transfer.open);
    EXPECT_EQ(after.transfer.received, before.transfer.received);
    EXPECT_EQ(after.installs.size(), before.installs.size());
    EXPECT_EQ(after.display.begins, before.display.begins);
    EXPECT_EQ(after.display.ends, before.display.ends);
}

INSTANTIATE_TEST_SUITE_P(Loader, RuleTest, ::testing::ValuesIn(kRules),
                         [](const auto& p) { return std::string(p.param.name); });

// Without an acknowledgement to refuse in, a message that breaks a rule is dropped.
struct IgnoredCase
{
    const char* name;
    Step request;
};

// Protocol 7 is addressed with version 0, while 2 and 6 use version 1, so the version cases differ
// from that alone. The text with a bad length announces 5 characters and carries one.
const IgnoredCase kIgnored[] = {
    {"QueryWithAPayload", Raw(7, 0, 0, {1})},
    {"ControlOfAnotherVersion", Raw(7, 1, 0, {})},
    {"ImageTransferOfVersion2", Raw(2, 2, I::CQryInfo::kId, {})},
    {"DisplayOfVersion0", Raw(6, 0, U::CQryInfo::kId, {})},
    {"MessageIdBeyondTheProtocol", Raw(2, 1, 18, {})},
    {"AcknowledgementFromTheHost", Raw(2, 1, I::CAckErase::kId, {0, 0})},
    {"TextOutsideADisplayPeriod", [](CHost& host) {
         U::CReqText m(&host.UI());
         m.SetText("Erasing...");
         return host.Exchange(m);
     }},
    {"TextWithALengthPastThePayload", Raw(6, 1, U::CReqText::kId, {0, 0, 0, 0, 0, 0, 5, 'a'})},
    {"BootOfACodeSection", Raw(7, 0, 5, {0x30, 0, 4, 0})},
};

class IgnoredTest : public InstrumentFixture, public ::testing::WithParamInterface<IgnoredCase>
{
};

TEST_P(IgnoredTest, NotAnsweredAndRecordedAsIgnored)
{
    Settings settings;
    settings.startsInLoader = true;
    Connect(settings);
    EXPECT_TRUE(GetParam().request(host).empty());
    const Record record = synth->GetRecord();
    // Dropping is not the same as losing: the message must still be logged. The count of one also
    // shows that connecting leaves nothing in the log.
    ASSERT_EQ(record.messages.size(), 1u);
    EXPECT_EQ(record.messages[0].outcome, Outcome::Ignored);
    EXPECT_TRUE(record.display.texts.empty());
    EXPECT_FALSE(host.DeviceLeft());
}

INSTANTIATE_TEST_SUITE_P(Loader, IgnoredTest, ::testing::ValuesIn(kIgnored),
                         [](const auto& p) { return std::string(p.param.name); });
}
}
