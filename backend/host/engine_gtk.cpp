// The versions of WebKitGTK and GTK the program runs on, as the libraries
// report them at run time (not the headers it was built against).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/text.h"
#include "host/host.h"

namespace host {

EngineInfo engine_info() {
  return EngineInfo{
      vorelin::fill("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()),
      vorelin::fill("{}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version()),
  };
}

}  // namespace host
