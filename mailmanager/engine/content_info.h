#pragma once
// What a part's header block says about it: content type, transfer encoding and
// disposition, as texts and as table codes.
#include <cstdint>
#include <string>
#include <string_view>

namespace kovax::engine {

// Table codes the renderers decide by. A value not in its table has code -1;
// an "x-" value has code 0.
enum MediaTypeCode : int32_t {
    kTypeApplication = 0, kTypeAudio = 1, kTypeImage = 2, kTypeMessage = 3,
    kTypeMultipart = 4, kTypeText = 5, kTypeVideo = 6,
};
enum SubtypeCode : int32_t {
    kSubPlain = 1, kSubEnriched = 2, kSubHtml = 3, kSubGif = 4, kSubJpeg = 5,
    kSubRfc822 = 6, kSubOctetStream = 7, kSubMid = 8, kSubMixed = 9,
    kSubAlternative = 10, kSubDigest = 11, kSubParallel = 12,
};
enum EncodingCode : int32_t {
    kEnc7bit = 0, kEnc8bit = 1, kEncQuotedPrintable = 2, kEncBase64 = 3, kEncBinary = 4,
};
enum DispositionCode : int32_t { kDispAttachment = 1, kDispInline = 2 };

enum class CodeTable { kMediaType, kSubtype, kEncoding, kDisposition };

// The code of `value` in `table`, compared without regard to case; 0 for any
// value starting "x-", -1 for an empty or unlisted value.
int32_t TableCode(std::string_view value, CodeTable table);

// The value of parameter `name` in a parameter text such as "charset=x; name=y":
// the first "name=" found anywhere (any case), up to the next ";", trimmed and
// without one pair of enclosing double quotes. Empty when absent.
std::string ParamValue(std::string_view parameters, std::string_view name);

// `text` with each "%" and two hex digits replaced by the byte they give.
std::string PercentDecoded(std::string_view text);

// A parameter in the RFC 2231 form: `name*=charset'language'%XX...`, or its
// sections `name*0*=`, `name*1=`, ... joined in order (encoded sections
// percent-decoded, the others as they stand). `found` is false when the
// parameter has no such form; the bytes are still in `charset` (empty when the
// value names none).
struct ExtendedParam {
    bool found = false;
    std::string charset;
    std::string bytes;
};
ExtendedParam ExtendedParamValue(std::string_view parameters, std::string_view name);

struct ContentInfo {
    std::string type;                  // lower case, trimmed
    std::string subtype;               // lower case, trimmed
    std::string typeParameters;        // after the first ";" of Content-Type, unchanged
    std::string encoding;              // lower case, trimmed
    std::string disposition;           // lower case, trimmed
    std::string dispositionParameters; // after the first ";" of Content-Disposition
    std::string contentId;             // Content-ID without blanks and angle brackets
    int32_t typeCode = -1;
    int32_t subtypeCode = -1;
    int32_t encodingCode = -1;
    int32_t dispositionCode = -1;

    // Fills every field from a part's header block. The field names are matched
    // with exactly one blank after the colon; a missing Content-Type means
    // "text/plain;charset=us-ascii" and a missing encoding "7bit".
    void Parse(std::string_view headerBlock);
};

}  // namespace kovax::engine
