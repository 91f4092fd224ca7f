/*
 * Opens archives through libzip and turns its failures into text for the user. The reason
 * functions all end in zip_reason, which joins a sentence chosen by error code with libzip's
 * wording. A failed open leaves only a number and no archive to ask, so that path goes through
 * zip_error_text, which builds a temporary error record.
 */
#include "common/zip_read.h"

#include "common/text.h"

namespace vorelin {

namespace {

// What the user reads for each of libzip's error codes; libzip's own words follow in parentheses.
std::string_view zip_code_text(int code) {
  switch (code) {
    case ZIP_ER_MULTIDISK:
      return "不支持分卷压缩包";
    case ZIP_ER_RENAME:
      return "重命名临时文件失败";
    case ZIP_ER_CLOSE:
      return "关闭压缩包失败";
    case ZIP_ER_SEEK:
      return "定位文件位置失败";
    case ZIP_ER_READ:
      return "读取文件失败";
    case ZIP_ER_WRITE:
      return "写入文件失败";
    case ZIP_ER_CRC:
      return "数据校验不符";
    case ZIP_ER_NOENT:
      return "文件不存在";
    case ZIP_ER_EXISTS:
      return "文件已存在";
    case ZIP_ER_OPEN:
      return "无法打开文件";
    case ZIP_ER_TMPOPEN:
      return "无法创建临时文件";
    case ZIP_ER_ZLIB:
      return "压缩数据有误";
    case ZIP_ER_MEMORY:
      return "内存不足";
    case ZIP_ER_COMPNOTSUPP:
      return "不支持的压缩方式";
    case ZIP_ER_EOF:
      return "文件提前结束";
    case ZIP_ER_NOZIP:
      return "不是有效的 zip 压缩包";
    case ZIP_ER_INCONS:
      return "压缩包结构不一致";
    case ZIP_ER_ENCRNOTSUPP:
      return "不支持的加密方式";
    // A missing password and a wrong one read the same to the user.
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "压缩包已加密";
    case ZIP_ER_COMPRESSED_DATA:
      return "压缩数据无效";
    case ZIP_ER_CANCELLED:
      return "操作已取消";
    default:
      return "压缩包处理出错";
  }
}

}  // namespace

std::string zip_reason(zip_error_t* e) {
  std::string detail = zip_error_strerror(e);
  return fill("{}（{}）", zip_code_text(zip_error_code_zip(e)), detail);
}

std::string zip_archive_reason(zip_t* z) { return zip_reason(zip_get_error(z)); }

std::string zip_file_reason(zip_file_t* f) { return zip_reason(zip_file_get_error(f)); }

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_reason(&e);
  // Must come after the text is built, as it releases what the record holds.
  zip_error_fini(&e);
  return text;
}

Result<zip_t*> open_zip_for_reading(const std::filesystem::path& path, std::string_view cannot_open,
                                    std::string_view damaged) {
  int code = 0;
  if (zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code)) return z;
  // Read and memory failures say nothing about the archive's content, so they count as unopened
  // along with a missing file. Other codes, such as ZIP_ER_NOZIP, take the `damaged` prefix.
  const bool unopened = code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ || code == ZIP_ER_MEMORY;
  return err(std::string(unopened ? cannot_open : damaged) + ": " + zip_error_text(code));
}

}  // namespace vorelin
