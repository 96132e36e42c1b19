#include "agent/rpc/RpcReply.h"

#include "platform/resources/Resources.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/Log.h"

#include <cstdarg>
#include <cstring>
#include <string_view>

namespace {

// Compiled into whichever program links the agent's methods.
const win::StringResource kNoParameter(KS_IDS_NO_PARAMETER, u"No parameter specified");
const win::StringResource kInvalidPort(KS_IDS_INVALID_PORT, u"The port number specified is invalid.");
const win::StringResource kInvalidParameters(KS_IDS_INVALID_PARAMETERS, u"Invalid parameters");
const win::StringResource kInvalidParameterCount(KS_IDS_INVALID_PARAMETER_COUNT,
                                                 u"Invalid number of parameters specified");
const win::StringResource kLogNotEnabled(KS_IDS_LOG_NOT_ENABLED, u"Log is not enabled");
const win::StringResource kParameterNotValid(KS_IDS_PARAMETER_NOT_VALID, u"\"%s\" parameter is not valid");
const win::StringResource kInstallFailed(KS_IDS_INSTALL_FAILED, u"Failed to launch installation");

enum class LineLevel { ByCode, Trace, Error };

void LogResponse(std::int32_t code, const CKSString& text, LineLevel level) {
    const bool error = level == LineLevel::Error || (level == LineLevel::ByCode && code != 0);
    if (text.IsEmpty()) {
        if (error)
            kes::Log::Err(u"Response: {}", code);
        else
            kes::Log::Trc(u"Response: {}", code);
    } else if (error) {
        kes::Log::Err(u"Response: {}, {}", code, static_cast<const win::WCHAR*>(text));
    } else {
        kes::Log::Trc(u"Response: {}, {}", code, static_cast<const win::WCHAR*>(text));
    }
}

xmlrpc_value* Build(std::int32_t code, const CKSString& text) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* reply = xmlrpc_struct_new(&env);
    if (!env.fault_occurred) {
        xmlrpc_value* number = xmlrpc_int_new(&env, code);
        if (number) {
            xmlrpc_struct_set_value(&env, reply, "ERROR", number);
            xmlrpc_DECREF(number);
        }
        if (!text.IsEmpty()) {
            const std::string utf8 = kes::rpc::ToUtf8(text);
            xmlrpc_value* string = xmlrpc_string_new_lp(&env, utf8.size(), utf8.data());
            if (string) {
                xmlrpc_struct_set_value(&env, reply, "ERROR_TEXT", string);
                xmlrpc_DECREF(string);
            }
        }
    }
    xmlrpc_env_clean(&env);
    return reply;
}

xmlrpc_value* BuildFormatted(std::int32_t code, const win::WCHAR* format, va_list args, LineLevel level) {
    if (!format) return Build(code, CKSString());
    CKSString text;
    text.FormatV(format, args);
    if (!text.IsEmpty()) LogResponse(code, text, level);
    return Build(code, text);
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

xmlrpc_value* MakeRpcError(std::int32_t code, const win::WCHAR* text) {
    const CKSString message(text ? text : u"");
    LogResponse(code, message, LineLevel::ByCode);
    return Build(code, message);
}

xmlrpc_value* MakeRpcResultF(std::int32_t code, unsigned stringId) {
    CKSString message;
    if (stringId != 0) {
        const win::WCHAR* table = nullptr;
        const int length = win::LoadStringW(nullptr, stringId, reinterpret_cast<win::WCHAR*>(&table), 0);
        if (length > 0 && table) message = CKSString(std::u16string(table, static_cast<std::size_t>(length)));
    }
    LogResponse(code, message, LineLevel::ByCode);
    return Build(code, message);
}

xmlrpc_value* MakeRpcResultW(std::int32_t code, const win::WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    xmlrpc_value* reply = BuildFormatted(code, format, args, LineLevel::ByCode);
    va_end(args);
    return reply;
}

xmlrpc_value* MakeRpcResult(std::int32_t code, const win::WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    xmlrpc_value* reply = BuildFormatted(code, format, args, LineLevel::Trace);
    va_end(args);
    return reply;
}

xmlrpc_value* MakeRpcResultArgs(const xmlrpc_env* env) {
    const bool fault = env && env->fault_occurred;
    const std::int32_t code = fault ? env->fault_code : 0;
    const CKSString text(fault && env->fault_string ? env->fault_string : "");
    LogResponse(code, text, text.IsEmpty() ? LineLevel::ByCode : LineLevel::Error);
    return LogRpcResponse(Build(code, text));
}

void MaskPasswordValues(char* text, std::size_t length) {
    static constexpr std::string_view kName = "<name>PASSWORD</name>";
    static constexpr std::string_view kOpen = "<value><string>";
    static constexpr std::string_view kClose = "</string>";
    std::string_view all(text, length);
    std::size_t at = 0;
    while ((at = all.find(kName, at)) != std::string_view::npos) {
        at += kName.size();
        std::size_t value = at;
        while (value < all.size() && IsXmlSpace(all[value])) ++value;
        // Only the member's own value: a PASSWORD of another type leaves the text alone.
        if (all.compare(value, kOpen.size(), kOpen) != 0) continue;
        value += kOpen.size();
        const std::size_t end = all.find(kClose, value);
        if (end == std::string_view::npos) break;
        std::memset(text + value, '*', end - value);
        at = end + kClose.size();
    }
}

xmlrpc_value* LogRpcResponse(xmlrpc_value* value) {
    std::shared_ptr<kes::Log> log = kes::Log::Instance();
    if (!(log->levelMask.load(std::memory_order_relaxed) & kes::Log::kDmp)) return value;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block* block = xmlrpc_mem_block_new(&env, 0);
    if (block) xmlrpc_serialize_response(&env, block, value);
    if (env.fault_occurred) {
        kes::Log::Err(u"Unable to seriqalize return buffer, error {}", env.fault_code);
    } else {
        char* bytes = static_cast<char*>(xmlrpc_mem_block_contents(block));
        const std::size_t size = xmlrpc_mem_block_size(block);
        MaskPasswordValues(bytes, size);
        kes::Log::Dmp(u"XML-RPC response data", bytes, static_cast<std::int32_t>(size));
    }
    if (block) xmlrpc_mem_block_free(block);
    xmlrpc_env_clean(&env);
    return value;
}
