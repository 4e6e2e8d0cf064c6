// The verbose flag without the process logger behind it: the logger needs the task runtime and the
// interpreter, which the fuzz targets leave out. On, so that the verbose log texts are formatted.
#include "velmora-qor-webrtc/src/logger.hpp"

namespace velmora_qor_webrtc {

bool is_verbose_logging() {
    return true;
}

}  // namespace velmora_qor_webrtc
