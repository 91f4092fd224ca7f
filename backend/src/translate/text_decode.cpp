/*
 * Turns the bytes of a reply into UTF-8 text. A byte-order mark decides first, then the charset
 * named in the content type, looked up among the web's labels, and UTF-8 is used when neither
 * gives an answer. UTF-8, UTF-16 and the user-defined encoding are decoded by hand here, and the
 * other byte encodings go through iconv. Input that does not decode yields U+FFFD instead of an
 * error, so callers get text in any case. The only shared data is a constant table.
 */
#include "translate/text_decode.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace translate {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// Lowers A to Z only, so the result does not depend on the locale. Input that is empty or all
// white space gives an empty string.
std::string ascii_lower_trimmed(std::string_view s) {
  const char* ws = " \t\n\f\r";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  std::string out(s.substr(a, b - a + 1));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The web's encodings with their labels, and the name iconv knows each by.
struct Encoding {
  // The name encoding_for_label returns, and the one decode_body_text compares to pick the
  // decoders that do not use iconv.
  const char* name;
  // Empty where iconv is not used; such an entry needs its own branch in decode_body_text before
  // the call to iconv.
  const char* iconv_name;
  // Must be lower case, because the label looked up is lowered before it is compared.
  const char* labels;  // separated by single spaces
};

// An entry's labels may name another encoding than the one used: "iso-8859-1" and "ascii" stand
// under windows-1252, so byte 80 decodes to the euro sign.
const Encoding kEncodings[] = {
    {"utf-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"ibm866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"iso-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"iso-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"iso-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"iso-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"iso-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"iso-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"iso-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"iso-8859-8-i", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"iso-8859-10", "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"iso-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"iso-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"iso-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"iso-8859-16", "ISO-8859-16", "iso-8859-16"},
    {"koi8-r", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"koi8-u", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "CP1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "CP1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "CP1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "CP1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "CP1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "CP1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "CP1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "CP1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "CP1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    // GBK is decoded as its superset GB18030, as browsers do.
    {"gbk", "GB18030", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "GB18030", "gb18030"},
    {"big5", "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"euc-jp", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"iso-2022-jp", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"shift_jis", "CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"euc-kr", "CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"replacement", "", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"utf-16be", "", "unicodefffe utf-16be"},
    {"utf-16le", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
};

// Compares whole labels, so " GB2312 " is trimmed and lowered to "gb2312" and finds the gbk entry,
// while a mere part of a label finds nothing. Returns null for an unknown label.
const Encoding* find_encoding(std::string_view label) {
  std::string l = ascii_lower_trimmed(label);
  if (l.empty()) return nullptr;
  for (const auto& e : kEncodings) {
    std::string_view labels = e.labels;
    while (!labels.empty()) {
      auto sp = labels.find(' ');
      std::string_view one = labels.substr(0, sp);
      if (one == l) return &e;
      // That was the entry's last label; without the break, npos + 1 would wrap to 0 and the loop
      // would never end.
      if (sp == std::string_view::npos) break;
      labels.remove_prefix(sp + 1);
    }
  }
  return nullptr;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Needs i + 1 to be in range. The bytes are made unsigned first, or one above 7F would be
  // sign-extended and spoil the other half of the unit.
  auto unit_at = [&](size_t i) -> uint16_t {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
  };
  size_t i = 0;
  // Written as i + 1 < size so that an empty input does not underflow.
  for (; i + 1 < bytes.size(); i += 2) {
    uint16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The trail takes the bytes at i + 2 and i + 3, so both must exist.
      if (i + 3 < bytes.size()) {
        uint16_t next = unit_at(i + 2);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // U+1F600.
          vorelin::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
          // Skips the trail; the loop's own step skips the lead.
          i += 2;
          continue;
        }
      }
      out += kReplacement;  // a lead surrogate without its trail; the next unit is read on its own
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A trail surrogate with no lead before it.
      out += kReplacement;
    } else {
      vorelin::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) out += kReplacement;  // an odd last byte
  return out;
}

// ASCII stays as it is and the bytes 80..FF move to U+F780..U+F7FF in the private use area, so E9
// becomes U+F7E9 and no byte fails.
std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) vorelin::append_utf8(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
  return out;
}

// Through iconv; a byte that does not decode becomes U+FFFD and decoding
// resumes at the next byte. False when iconv does not know the encoding.
bool decode_with_iconv(const char* name, std::string_view bytes, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  // Four output bytes for each input byte are a generous guess, not a limit, since a full buffer
  // is handled below. The extra 64 leave room for the flush when the input is empty.
  std::vector<char> buf(bytes.size() * 4 + 64);
  // The iconv interface wants a pointer to non-const, but it only moves the pointer and does not
  // write to the input.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // iconv may convert a good stretch before it reports an error, so that output is saved first
    // and the replacement lands after it.
    out.append(buf.data(), o - buf.data());
    if (r != static_cast<size_t>(-1)) break;
    // The buffer is full: its contents are already saved, so go on from where iconv stopped.
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // incomplete at the end
    ++in;                        // EILSEQ
    --in_left;
    // Returns the converter to its initial state, so that the bad byte does not affect how the
    // following bytes are read.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any state (ISO-2022-JP ends in a shift sequence).
  char* o = buf.data();
  size_t o_left = buf.size();
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf.data(), o - buf.data());
  iconv_close(cd);
  return true;
}

}  // namespace

// Valid sequences are copied unchanged and the rest is replaced, so the result is always valid
// UTF-8. Each turn of the loop consumes at least one byte.
std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // The range allowed for the next byte; some lead bytes narrow it below.
    unsigned char lower = 0x80, upper = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms; they end up in the last
    // branch.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would
      // encode a surrogate.
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
      // U+10FFFF.
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a misfit ends the maximal
    // subpart, which becomes one U+FFFD, and is read again on its own.
    size_t seen = 0;
    while (seen < need && i + 1 + seen < n) {
      unsigned char d = byte(i + 1 + seen);
      if (d < lower || d > upper) break;
      // The narrowed range applies to the second byte only.
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // Moves past the lead and the bytes that fitted. For F0 9F 98 41 two bytes fit, so one U+FFFD
    // is written, i grows by 3 and the 41 is then read as "A".
    i += seen + 1;
  }
  return out;
}

// Starts after the first semicolon, so the media type itself is never taken for a parameter. The
// first charset parameter wins, even with an empty value; without one the result is empty.
std::string content_type_charset(std::string_view content_type) {
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower_trimmed(param.substr(0, eq)) == "charset") {
      std::string_view value = param.substr(eq + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next is relative to the text after the current semicolon, so it is turned back into a
    // position in content_type; npos ends the loop.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

std::string encoding_for_label(std::string_view label) {
  const Encoding* e = find_encoding(label);
  return e ? e->name : "";
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  // The marks come before the declared charset, so a body that starts with one is decoded by it
  // even when the header says otherwise. The mark itself is cut off.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_replacing(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);

  // The result points into the constant table, so it stays valid after the temporary charset
  // string is gone.
  const Encoding* e = find_encoding(content_type_charset(content_type));
  // Covers a missing content type, one without a charset and an unknown label as well as plain
  // UTF-8.
  if (!e || std::strcmp(e->name, "utf-8") == 0) return decode_utf8_replacing(bytes);
  std::string_view name = e->name;
  if (name == "utf-16le") return decode_utf16(bytes, false);
  if (name == "utf-16be") return decode_utf16(bytes, true);
  if (name == "x-user-defined") return decode_user_defined(bytes);
  // A body of any length becomes a single U+FFFD, and an empty one stays empty.
  if (name == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  std::string out;
  if (decode_with_iconv(e->iconv_name, bytes, out)) return out;
  // Reached when this system's iconv does not offer the encoding; the bytes are then read as
  // UTF-8.
  return decode_utf8_replacing(bytes);
}

}  // namespace translate
