// Broker replies: reading a connection_list of 1,000 desktops (the checks before parsing beside
// the bare library parse), and how long a 4 MB reply of 200,000 nested arrays takes to be refused,
// in memory and as a whole call through the test broker beside a call of the 1,000 desktops.
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "shared/broker/records/KSResourceContext.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcArgsArray.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/broker/rpc/KSRpcXml.h"
#include "support/BrokerStub.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

// Each desktop carries its number in both RESOURCE_ID and DISPLAY_NAME, so desktop 7 reads "R7"
// and "Desktop 7" plus an emoji. That emoji is four bytes of UTF-8, which gives the checks before
// parsing non-ASCII text to work on. With 0 desktops the array is empty and the document is still
// well formed.
std::string ConnectionList(int desktops) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodResponse><params><param><value><struct>"
                      "<member><name>ERROR</name><value><int>0</int></value></member>"
                      "<member><name>CONNECTION_LIST</name><value><array><data>";
    for (int i = 0; i < desktops; ++i) {
        const std::string n = std::to_string(i);
        xml += "<value><struct><member><name>RESOURCE_ID</name><value><string>R" + n +
               "</string></value></member><member><name>DISPLAY_NAME</name><value><string>Desktop " + n +
               " \xF0\x9F\x96\xA5</string></value></member><member><name>DESCRIPTION</name><value><string>Lab "
               "desktop of the second floor</string></value></member><member><name>TYPE</name><value><string>"
               "DESKTOP</string></value></member><member><name>OS</name><value><string>WINDOWS</string></value>"
               "</member><member><name>LEASE</name><value><int>60</int></value></member></struct></value>";
    }
    return xml + "</data></array></value></member></struct></value></param></params></methodResponse>";
}

// The levels are opened first and then closed in equal number, with nothing in the innermost
// array, so the document is balanced and only its depth sets it apart.
std::string DeepReply(int levels) {
    std::string xml = "<?xml version=\"1.0\"?><methodResponse><params><param>";
    // A level adds 20 bytes opening and 23 closing, 43 in all, so 44 a level plus 200 for the
    // envelope keeps the loops from growing the string: 200,000 levels reserve 8,800,200 bytes.
    xml.reserve(static_cast<std::size_t>(levels) * 44 + 200);
    for (int i = 0; i < levels; ++i) xml += "<value><array><data>";
    for (int i = 0; i < levels; ++i) xml += "</data></array></value>";
    return xml + "</param></params></methodResponse>";
}

// The client's reading: the checks, the library's parse, each desktop's record.
std::size_t ReadList(CKSBrokerCommunicator& communicator, const std::string& xml, bool checked) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* value = nullptr;
    if (checked) {
        // On a refusal the value stays null, so the record loop is skipped and the result is 0,
        // which the caller takes as a failed read.
        if (!kes::rpc::RefuseXml(&env, xml)) {
            const std::string parsed = kes::rpc::WireToLibrary(xml);
            value = xmlrpc_parse_response(&env, parsed.data(), parsed.size());
        }
    } else {
        value = xmlrpc_parse_response(&env, xml.data(), xml.size());
    }
    std::size_t read = 0;
    if (!env.fault_occurred && value) {
        CKSRpcArgs reply(value);
        CKSRpcValue list = reply.GetMember(u"CONNECTION_LIST");
        // The items get an environment of their own, apart from the one that holds the outcome of
        // the parse.
        xmlrpc_env itemEnv;
        xmlrpc_env_init(&itemEnv);
        const int count = xmlrpc_array_size(&itemEnv, list.GetValue());
        for (int i = 0; i < count; ++i) {
            xmlrpc_value* item = nullptr;
            xmlrpc_array_read_item(&itemEnv, list.GetValue(), i, &item);
            // An item that could not be read is passed over and not counted, so it shows up as a
            // total below the number of desktops.
            if (!item) continue;
            CKSRpcArgs record(item);
            CKSResourceContext resource;
            if (communicator.ParseResource(record, &resource)) ++read;
            // xmlrpc_array_read_item hands out a new reference, so each item is released here,
            // once its record has been read.
            xmlrpc_DECREF(item);
        }
        xmlrpc_env_clean(&itemEnv);
        xmlrpc_DECREF(value);
    }
    xmlrpc_env_clean(&env);
    return read;
}

void BM_ConnectionList1000(benchmark::State& state) {
    const bool checked = state.range(0) != 0;
    // The bare library refuses the desktops' emoji: its peer reads the same list without them.
    std::string xml = ConnectionList(1000);
    // Each replacement turns four bytes into two, so the bare document is 2,000 bytes shorter for
    // 1,000 desktops. This runs before the timed loop, and the byte rate below uses each
    // document's own size.
    if (!checked)
        for (std::size_t at; (at = xml.find("\xF0\x9F\x96\xA5")) != std::string::npos;) xml.replace(at, 4, "PC");
    CKSBrokerCommunicator communicator(nullptr, false, false);
    for (auto _ : state) {
        // A count of 1000 means that ParseResource accepted each record, so a partly read list
        // cannot pass as a fast one.
        if (ReadList(communicator, xml, checked) != 1000) {
            state.SkipWithError("the list was not read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
    state.SetLabel(checked ? "checked, emoji names" : "bare library parse");
}
BENCHMARK(BM_ConnectionList1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The refusal of a 4 MB document of 200,000 nested arrays, beside the check of a 4 MB flat one.
void BM_RefuseDeepReply4MB(benchmark::State& state) {
    const bool deep = state.range(0) != 0;
    // The flat document has 4,194,304 / 560 = 7,489 desktops. An entry with a four-digit number
    // takes 512 bytes, which makes about 3.8 million bytes.
    const std::string xml = deep ? DeepReply(200000) : ConnectionList(4 * 1024 * 1024 / 560);
    for (auto _ : state) {
        const std::string why = kes::rpc::RefuseXml(xml);
        // An empty reason means accepted. The comparison fails the run in both wrong cases: a deep
        // document accepted (true == true) and a flat one refused (false == false).
        if (why.empty() == deep) {
            state.SkipWithError("unexpected verdict");
            break;
        }
        benchmark::DoNotOptimize(why);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
    state.SetLabel(deep ? "200,000 levels, refused" : "flat, accepted");
}
BENCHMARK(BM_RefuseDeepReply4MB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Whole offer-list calls through the test broker over TLS: the 4 MB deep reply (refused) beside
// the list of 1,000 desktops.
struct ListBroker {
    // Members are destroyed in reverse order: the communicator goes first, then the stub it calls,
    // and the temporary root last. Keep this order when adding members.
    kes::test::ScopedTempRoot root;
    kes::test::BrokerStub stub;
    std::unique_ptr<CKSBrokerCommunicator> communicator;
    bool ready = false;
    ListBroker() {
        if (!stub.Start(kes::test::BrokerStubOptions{})) return;
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*communicator, stub);
        ready = true;
    }
    // The reply goes through a file because its quotes would otherwise need escaping inside the
    // scenario's JSON. The path itself is pasted in unescaped, so it must hold no quote or
    // backslash.
    bool Serve(const std::string& xml) {
        const std::string path = stub.Dir() + "/reply.xml";
        // The unnamed stream closes at the end of this statement, so the reply is flushed to the
        // file before the scenario names it.
        std::ofstream(path, std::ios::binary) << xml;
        return stub.SetScenario(R"({"methods": {"Quillane.connection_list": [{"file": ")" + path +
                                R"(", "content_type": "text/xml"}]}})");
    }
};

void BM_ConnectionListCall(benchmark::State& state) {
    const bool deep = state.range(0) != 0;
    // The stub, the communicator and the reply file are made anew each time the library enters
    // this function, outside the timed loop.
    ListBroker broker;
    if (!broker.ready || !broker.Serve(deep ? DeepReply(200000) : ConnectionList(1000))) {
        state.SkipWithError("the broker stub did not start");
        return;
    }
    for (auto _ : state) {
        CKSList<CKSResourceContext> list;
        std::int32_t code = 0;
        CKSString text;
        const bool listed = broker.communicator->GetResourceList(u"S1", u"bench", u"", nullptr, list, nullptr, &code,
                                                                 &text);
        // The deep reply must fail, and with the parse error code: a lost connection also returns
        // false and would otherwise count as a refusal.
        if (listed == deep || (deep && code != XMLRPC_PARSE_ERROR)) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    state.SetLabel(deep ? "4 MB deep reply, refused" : "1,000 desktops");
}
// Real time is used because a call spends part of its time waiting on the socket, which this
// thread's CPU time leaves out.
BENCHMARK(BM_ConnectionListCall)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
