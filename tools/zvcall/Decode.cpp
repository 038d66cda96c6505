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

// The header word of the interface tokens this library writes.
int32_t tokenHeader() {
    static const int32_t header = [] {
        Parcel token;
        (void)token.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        token.setDataPosition(8);
        return token.readInt32();
    }();
    return header;
}

// Decoding is the library's: each item (the token, an argument, the status header, the result)
// is read by the operation the service or the client reads it with, on a parcel of its own, and
// that read decides whether the bytes are accepted, with which status, and where the item ends.
// The rows only lay the item's bytes out: a composite item (token, status header, parcelable)
// is gone through again with the parcel's reads for its parts, and the two readings must agree
// (the same end and the same values); where they do not, decoding says so instead of guessing.
class Decoder {
  public:
    explicit Decoder(const std::vector<uint8_t>& bytes) {
        (void)mParcel.setData(bytes.data(), bytes.size());
    }

    // ---- The library's reading of one item, at the current position ----

    struct Verdict {
        status_t status = OK;
        size_t end = 0;  // where the read left the cursor
    };
    template <typename Read>
    Verdict libraryRead(Read&& read) {
        Parcel probe;
        (void)probe.setData(mParcel.data(), mParcel.dataSize());
        probe.setDataPosition(mParcel.dataPosition());
        Verdict v;
        v.status = read(probe);
        v.end = probe.dataPosition();
        return v;
    }

    // ---- Rows ----

    // Reads one part of type T as `field` with the parcel's own read, as a row; false (and
    // where it failed noted) when the read fails.
    template <typename T>
    bool item(const std::string& field, const char* type, T* out, std::string note = {}) {
        const size_t start = mParcel.dataPosition();
        const status_t st = readFrom(mParcel, out);
        if (st != OK) {
            mStop = Stop{start, field + " (" + type + ")", st};
            return false;
        }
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

    // Settles one item from the library's verdict and the rows gone through from `start`
    // (`walked`: they reached the item's end, `agree`: their values are the library's).
    bool settle(const std::string& field, size_t start, const Verdict& v, bool walked, bool agree) {
        if (v.status == OK) {
            if (!walked || mParcel.dataPosition() != v.end || !agree) {
                return fail("UNKNOWN_ERROR", start,
                            field +
                                    ": zvcall's rows disagree with the library's reading, which "
                                    "accepts it and ends at offset " +
                                    std::to_string(v.end),
                            ::android::UNKNOWN_ERROR);
            }
            return true;
        }
        // Refused: named where the parts' reading failed, or else by the last part the
        // library's reading took.
        if (!mStop) {
            for (auto row = mDecoded.rows.rbegin(); row != mDecoded.rows.rend(); ++row) {
                if (row->offset < v.end && row->offset >= start) {
                    mStop = Stop{row->offset, row->field + " (" + row->type + ")", v.status};
                    break;
                }
            }
        }
        const Stop at = mStop.value_or(Stop{start, field, v.status});
        return fail(::android::statusToString(v.status), at.offset,
                    at.what + (at.status == v.status
                                       ? std::string()
                                       : " cannot be read (" +
                                                 ::android::statusToString(at.status) + ")"),
                    v.status);
    }

    // ---- Items ----

    // The interface token, read as the stub reads it; `enforced` false for the meta queries,
    // which are answered whatever the token says.
    bool token(bool enforced) {
        const size_t start = mParcel.dataPosition();
        const Verdict v = libraryRead([](const Parcel& p) {
            return p.enforceInterface(IZvChipSrvTovra::descriptor) ? OK : ::android::BAD_TYPE;
        });
        int32_t word = 0;
        String16 descriptor;
        size_t headerAt = 0;
        size_t descriptorAt = 0;
        const bool walked = [&] {
            if (!item("token.strictModePolicy", "int32", &word)) return false;
            mDecoded.rows.back().note = hexWord(word);
            if (!item("token.workSource", "int32", &word)) return false;
            headerAt = mParcel.dataPosition();
            if (!item("token.header", "int32", &word)) return false;
            mDecoded.rows.back().note = headerText(word);
            descriptorAt = mParcel.dataPosition();
            return item("token.descriptor", "String16", &descriptor);
        }();
        if (v.status == OK || !walked) {
            if (v.status != OK && !enforced) return true;  // nothing more is read
            return settle("token", start, v, walked, true);
        }
        // Refused whole: say which part.
        std::string wrong;
        size_t at = headerAt;
        if (word != tokenHeader()) {
            wrong = "token header " + headerText(word) + " is not " + headerText(tokenHeader());
        } else {
            wrong = "token names " + dumpJson(toJson(descriptor)) + ", not " +
                    dumpJson(toJson(IZvChipSrvTovra::descriptor));
            at = descriptorAt;
        }
        if (!enforced) {
            mDecoded.rows.back().note = wrong + " (answered all the same)";
            return true;
        }
        return fail("BAD_TYPE", at, wrong, ::android::BAD_TYPE);
    }

    // A value of `param`'s type as `field`, read as the reading side reads it; a parcelable
    // laid out field by field.
    bool value(const Param& param, const std::string& field) {
        const size_t start = mParcel.dataPosition();
        json read;
        const Verdict v =
                libraryRead([&](const Parcel& p) { return readValue(param.type, p, &read); });
        if (param.type != ValueType::kPayload) {
            if (v.status != OK) {
                return fail(::android::statusToString(v.status), start,
                            field + " (" + typeName(param.type) + ")", v.status);
            }
            addRow(start, v.end, typeName(param.type), field, read);
            mParcel.setDataPosition(v.end);
            return true;
        }
        MsgPayload laidOut;
        const bool walked = parcelable(field, &laidOut);
        return settle(field, start, v, walked, v.status != OK || toJson(laidOut) == read);
    }

    // What is left after the last item: refused as the stub refuses it when the method's
    // request must end there.
    bool rest(bool mustEnd) {
        const size_t left = mParcel.dataAvail();
        if (left == 0) return true;
        const size_t at = mParcel.dataPosition();
        if (mustEnd) {
            const Status status = mParcel.enforceNoDataAvail();
            if (!status.isOk()) {
                return fail(Status::exceptionToString(status.exceptionCode()), at,
                            status.exceptionMessage().c_str(), status.exceptionCode());
            }
        }
        addRow(at, at + left, "bytes", "(after the last item)", json(), "ignored");
        return true;
    }

    // The status header, read as the proxy reads it; `out` the status it carries.
    bool statusHeader(Status* out) {
        const size_t start = mParcel.dataPosition();
        const Verdict v = libraryRead([&](const Parcel& p) { return out->readFromParcel(p); });
        int32_t exception = 0;
        std::optional<String16> message;
        int32_t serviceCode = 0;
        const bool walked = [&] {
            if (!item("status.exception", "int32", &exception)) return false;
            if (exception == Status::EX_HAS_NOTED_APPOPS_REPLY_HEADER) {
                mDecoded.rows.back().note = Status::exceptionToString(exception);
                if (!sizedHeader("appOps")) return false;
                if (!item("status.exception", "int32", &exception)) return false;
            }
            mDecoded.rows.back().note = Status::exceptionToString(exception);
            if (exception == Status::EX_HAS_REPLY_HEADER) {
                if (!sizedHeader("reply")) return false;
                exception = Status::EX_NONE;
            }
            if (exception == Status::EX_NONE) return true;
            const size_t messageAt = mParcel.dataPosition();
            if (const status_t st = mParcel.readString16(&message); st != OK) {
                mStop = Stop{messageAt, "status.message (String16)", st};
                return false;
            }
            addRow(messageAt, mParcel.dataPosition(), "String16", "status.message",
                   message ? toJson(*message) : json(), message ? "" : "null");
            if (!sizedHeader("stackTrace")) return false;
            return exception != Status::EX_SERVICE_SPECIFIC ||
                   item("status.serviceSpecificCode", "int32", &serviceCode);
        }();
        const bool agree = v.status != OK ||
                           (out->exceptionCode() == exception &&
                            out->serviceSpecificErrorCode() ==
                                    (exception == Status::EX_SERVICE_SPECIFIC ? serviceCode : 0));
        return settle("status", start, v, walked, agree);
    }

    Decoded take() { return std::move(mDecoded); }

  private:
    // Where the parts' reading stopped, and what it was reading.
    struct Stop {
        size_t offset;
        std::string what;
        status_t status;  // what the part's own read gave
    };

    // A header of the status that counts its own int32 size: its bytes as one row. False where
    // the size does not fit, which the library's reading refuses.
    bool sizedHeader(const char* what) {
        const size_t at = mParcel.dataPosition();
        int32_t size = 0;
        if (!item(std::string("status.") + what + "Size", "int32", &size)) return false;
        if (size == 0) return true;
        if (size < 4 || static_cast<size_t>(size) > mParcel.dataSize() - at) return false;
        if (size > 4) {
            addRow(at + 4, at + static_cast<size_t>(size), "bytes", std::string("status.") + what,
                   json(), "skipped");
        }
        mParcel.setDataPosition(at + static_cast<size_t>(size));
        return true;
    }

    // A parcelable's parts: its presence marker, its body length, then its fields while they
    // start inside the body, and what a newer definition added after them. `out` gets the
    // fields' values.
    template <class P>
    bool parcelable(const std::string& field, P* out) {
        int32_t marker = 0;
        if (!item(field + ".present", "int32", &marker) || marker == 0) return false;
        const size_t bodyStart = mParcel.dataPosition();
        int32_t length = 0;
        if (!item(field + ".length", "int32", &length) || length < 4) return false;
        const size_t end = bodyStart + static_cast<size_t>(length);
        for (const Field<P>& f : fieldsOf<P>()) {
            if (mParcel.dataPosition() - bodyStart >= static_cast<size_t>(length)) {
                mDecoded.rows.back().note += "body ends before " + std::string(f.name);
                break;
            }
            const bool ok = std::visit(
                    [&](auto member) {
                        return item(field + "." + f.name, typeName<P>(f.member), &(out->*member));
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

    Parcel mParcel;
    Decoded mDecoded;
    std::optional<Stop> mStop;
};

bool isMeta(const Method& method) {
    return method.invoke == nullptr;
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
    Status status;
    if (!d.statusHeader(&status)) return d.take();
    if (status.isOk() && !d.value(method.result, method.result.name)) return d.take();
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
