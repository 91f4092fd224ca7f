// The command-argument readers of the real-time record types, for the rows
// of the command table (`Req<realtime::RtRect>{"rect"}` and the like).
#pragma once

#include "ipc/args.h"
#include "realtime/rt_types.h"

namespace ipc {

template <>
struct ArgType<realtime::RtRect> {
  static Result<realtime::RtRect> read(const Json& v) { return realtime::read_rt_rect(v); }
};

template <>
struct ArgType<realtime::RtUnit> {
  static Result<realtime::RtUnit> read(const Json& v) { return realtime::read_rt_unit(v); }
};

template <>
struct ArgType<realtime::RtRecord> {
  static Result<realtime::RtRecord> read(const Json& v) { return realtime::read_rt_record(v); }
};

}  // namespace ipc
