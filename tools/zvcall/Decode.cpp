#include "Decode.h"

#include <optional>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include "Call.h"

namespace zvcall {
namespace {

using ::android::OK;
using ::android::Parcel;
using ::android::status_t;
using ::android::String16;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;

constexpr int32_t kVendorHeader = 0x564E4452;  // 'VNDR'

std::string headerText(int32_t word) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((static_cast<uint32_t>(word) >> shift) & 0xff);
        text.push_back(c >= 0x20 && c < 0x7f ? c : '.');
    }
    return text + "'";
}

std::string hexWord(int32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(word));
    return text;
}

// Reads items with the parcel's own reads and records a row for each.
class Decoder {
  public:
    explicit Decoder(const std::vector<uint8_t>& bytes) {
        (void)mParcel.setData(bytes.data(), bytes.size());
    }

    // Reads one item of type T as `field`; false (and the failure recorded) when the read fails.
    template <typename T>
    bool item(const std::string& field, const char* type, T* out, std::string note = {}) {
        const size_t start = mParcel.dataPosition();
        const status_t st = readFrom(mParcel, out);
        if (st != OK)
            return fail(::android::statusToString(st), start, field + " (" + type + ")", st);
        addRow(start, mParcel.dataPosition(), type, field, toJson(*out), std::move(note));
        return true;
    }

    void addRow(size_t start, size_t end, std::string type, std::string field, json value,
                std::string note = {}) {
        Row row;
        row.offset = start;
        const size_t stop = std::min(end, mParcel.dataSize());
        row.size = stop > start ? stop - start : 0;
        row.bytes = toHex(mParcel.data() + start, row.size);
        row.type = std::move(type);
        row.field = std::move(field);
        row.value = std::move(value);
        row.note = std::move(note);
        mDecoded.rows.push_back(std::move(row));
    }

    bool fail(std::string status, size_t offset, std::string message, int64_t code) {
        mDecoded.ok = false;
        mDecoded.code = code;
        mDecoded.status = std::move(status);
        mDecoded.offset = offset;
        mDecoded.message = std::move(message);
        return false;
    }

    // The interface token; `enforced` false for the meta queries, which are answered whatever
    // the token says.
    bool token(bool enforced) {
        int32_t word = 0;
        if (!item("token.strictModePolicy", "int32", &word)) return false;
        mDecoded.rows.back().note = hexWord(word);
        if (!item("token.workSource", "int32", &word)) return false;
        const size_t headerAt = mParcel.dataPosition();
        if (!item("token.header", "int32", &word)) return false;
        mDecoded.rows.back().note = headerText(word);
        const size_t descriptorAt = mParcel.dataPosition();
        String16 descriptor;
        if (!item("token.descriptor", "String16", &descriptor)) return false;
        std::string wrong;
        size_t at = 0;
        if (word != kVendorHeader) {
            wrong = "token header " + headerText(word) + " is not 'VNDR'";
            at = headerAt;
        } else if (descriptor != IZvChipSrvTovra::descriptor) {
            wrong = "token names " + dumpJson(toJson(descriptor)) + ", not " +
                    dumpJson(toJson(IZvChipSrvTovra::descriptor));
            at = descriptorAt;
        }
        if (wrong.empty()) return true;
        if (!enforced) {
            mDecoded.rows.back().note = wrong + " (answered all the same)";
            return true;
        }
        return fail("BAD_TYPE", at, wrong, ::android::BAD_TYPE);
    }

    // A value of `type` as `field`; a MsgPayload row by row, as its reader takes it.
    bool value(const Param& param, const std::string& field) {
        if (param.type != ValueType::kPayload) {
            return withType(param.type,
                            [&](auto v) { return item(field, typeName(param.type), &v); });
        }
        int32_t marker = 0;
        const size_t markerAt = mParcel.dataPosition();
        if (!item(field + ".present", "int32", &marker)) return false;
        if (marker == 0) {
            return fail("UNEXPECTED_NULL", markerAt, field + " is null",
                        ::android::UNEXPECTED_NULL);
        }
        const size_t start = mParcel.dataPosition();
        int32_t length = 0;
        if (!item(field + ".length", "int32", &length)) return false;
        if (length < 4 || start > static_cast<size_t>(INT32_MAX - length)) {
            return fail("BAD_VALUE", start, field + ": body length " + std::to_string(length),
                        ::android::BAD_VALUE);
        }
        const size_t end = start + static_cast<size_t>(length);
        for (const PayloadField& f : payloadFields()) {
            if (mParcel.dataPosition() - start >= static_cast<size_t>(length)) {
                mDecoded.rows.back().note += "body ends before " + std::string(f.name);
                break;
            }
            const bool ok = std::visit(
                    [&](auto member) {
                        std::decay_t<decltype(MsgPayload{}.*member)> v{};
                        return item(field + "." + f.name, typeName(f.member), &v);
                    },
                    f.member);
            if (!ok) return false;
        }
        if (mParcel.dataPosition() < end) {
            addRow(mParcel.dataPosition(), end, "bytes", field + ".(newer fields)", json(),
                   "skipped");
        } else if (mParcel.dataPosition() > end) {
            mDecoded.rows.back().note = "past the declared body end " + std::to_string(end);
        }
        mParcel.setDataPosition(end);
        return true;
    }

    // What is left after the last item.
    bool rest(bool refused) {
        const size_t left = mParcel.dataAvail();
        if (left == 0) return true;
        const size_t at = mParcel.dataPosition();
        if (refused) {
            return fail("EX_BAD_PARCELABLE", at,
                        "Parcel data not fully consumed, unread size: " + std::to_string(left),
                        Status::EX_BAD_PARCELABLE);
        }
        addRow(at, at + left, "bytes", "(after the last item)", json(), "ignored");
        return true;
    }

    // The status header; `exception` the exception it carries.
    bool statusHeader(int32_t* exception) {
        int32_t code = 0;
        if (!item("status.exception", "int32", &code)) return false;
        auto sizedHeader = [&](const char* what) {
            const size_t at = mParcel.dataPosition();
            int32_t size = 0;
            if (!item(std::string("status.") + what + "Size", "int32", &size)) return false;
            if (size == 0) return true;
            if (size < 4 || static_cast<size_t>(size - 4) > mParcel.dataAvail()) {
                return fail("UNKNOWN_ERROR", at,
                            std::string(what) + " header size " + std::to_string(size),
                            ::android::UNKNOWN_ERROR);
            }
            if (size > 4) {
                addRow(at + 4, at + static_cast<size_t>(size), "bytes",
                       std::string("status.") + what, json(), "skipped");
            }
            mParcel.setDataPosition(at + static_cast<size_t>(size));
            return true;
        };
        if (code == Status::EX_HAS_NOTED_APPOPS_REPLY_HEADER) {
            mDecoded.rows.back().note = Status::exceptionToString(code);
            if (!sizedHeader("appOps")) return false;
            if (!item("status.exception", "int32", &code)) return false;
        }
        mDecoded.rows.back().note = Status::exceptionToString(code);
        if (code == Status::EX_HAS_REPLY_HEADER) {
            if (!sizedHeader("reply")) return false;
            code = Status::EX_NONE;
        }
        *exception = code;
        if (code == Status::EX_NONE) return true;
        std::optional<String16> message;
        const size_t messageAt = mParcel.dataPosition();
        const status_t st = mParcel.readString16(&message);
        if (st != OK) {
            return fail(::android::statusToString(st), messageAt, "status.message (String16)", st);
        }
        addRow(messageAt, mParcel.dataPosition(), "String16", "status.message",
               message ? toJson(*message) : json(), message ? "" : "null");
        if (!sizedHeader("stackTrace")) return false;
        if (code == Status::EX_SERVICE_SPECIFIC) {
            int32_t serviceCode = 0;
            if (!item("status.serviceSpecificCode", "int32", &serviceCode)) return false;
        }
        return true;
    }

    Decoded take() { return std::move(mDecoded); }

  private:
    Parcel mParcel;
    Decoded mDecoded;
};

bool isMeta(const Method& method) {
    return method.code > ::android::IBinder::LAST_CALL_TRANSACTION - 2;
}

}  // namespace

Decoded decodeRequest(const Method& method, const std::vector<uint8_t>& bytes) {
    Decoder d(bytes);
    if (!d.token(!isMeta(method))) return d.take();
    for (const Param& arg : method.args) {
        if (!d.value(arg, arg.name)) return d.take();
    }
    d.rest(method.endsAfterArgs);
    return d.take();
}

Decoded decodeReply(const Method& method, const std::vector<uint8_t>& bytes) {
    Decoder d(bytes);
    int32_t exception = 0;
    if (!d.statusHeader(&exception)) return d.take();
    if (exception == Status::EX_NONE && !d.value(method.result, method.result.name)) {
        return d.take();
    }
    d.rest(false);
    return d.take();
}

std::string failureText(const Decoded& decoded) {
    return decoded.status + " at offset " + std::to_string(decoded.offset) + ": " + decoded.message;
}

Outcome decodedOutcome(const Decoded& decoded, json result) {
    if (decoded.ok) return okOutcome(std::move(result));
    Outcome o;
    o.exit = kExitUsage;
    o.kind = "decode";
    o.status = decoded.status;
    o.code = decoded.code;
    o.message = failureText(decoded);
    o.result = std::move(result);
    return o;
}

void printDecoded(const Decoded& decoded, FILE* out) {
    constexpr size_t kShownBytes = 16;
    std::fprintf(out, "%6s  %-34s %-10s %-28s %s\n", "offset", "bytes", "type", "field", "value");
    for (const Row& row : decoded.rows) {
        std::string bytes = row.bytes.substr(0, 2 * kShownBytes);
        if (row.size > kShownBytes) bytes += "+" + std::to_string(row.size - kShownBytes);
        std::string value = row.value.is_null() ? "" : dumpJson(row.value);
        if (!row.note.empty()) value += (value.empty() ? "(" : " (") + row.note + ")";
        std::fprintf(out, "%6zu  %-34s %-10s %-28s %s\n", row.offset, bytes.c_str(),
                     row.type.c_str(), row.field.c_str(), value.c_str());
    }
    if (!decoded.ok) std::fprintf(out, "error: %s\n", failureText(decoded).c_str());
}

json decodedToJson(const Decoded& decoded) {
    json rows = json::array();
    for (const Row& row : decoded.rows) {
        json r = {{"offset", row.offset}, {"size", row.size},   {"bytes", row.bytes},
                  {"type", row.type},     {"field", row.field}, {"value", row.value}};
        if (!row.note.empty()) r["note"] = row.note;
        rows.push_back(std::move(r));
    }
    json result = {{"rows", std::move(rows)}};
    if (!decoded.ok) {
        result["error"] = {{"status", decoded.status},
                           {"code", decoded.code},
                           {"offset", decoded.offset},
                           {"message", decoded.message}};
    }
    return result;
}

}  // namespace zvcall
