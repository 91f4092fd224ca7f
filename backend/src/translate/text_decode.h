// Reply bodies as text: the charset a "Content-Type" declares, decoded the
// way a web browser decodes it, always to well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace translate {

// The `charset` parameter of a "Content-Type" value ("" when there is none).
std::string content_type_charset(std::string_view content_type);

// The encoding a charset label names, by the web's label table ("gbk" and
// "gb2312" are "gb18030", "latin1" is "windows-1252", ...); "" for a label
// the table does not know.
std::string encoding_for_label(std::string_view label);

// The body as UTF-8 text. A byte-order mark decides the encoding and is
// removed; otherwise the charset of `content_type`, and UTF-8 when it names
// none or an unknown one. Bytes not valid in the encoding become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// UTF-8 with every ill-formed sequence replaced by one U+FFFD per maximal
// subpart (as the web's decoder does).
std::string decode_utf8_replacing(std::string_view bytes);

}  // namespace translate
