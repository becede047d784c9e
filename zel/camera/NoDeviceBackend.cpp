// A build without the camera maker's library: only the simulated camera can be found.

#include "zel/camera/Camera.h"

namespace zel::camera {

std::unique_ptr<Backend> makeDeviceBackend() {
    return nullptr;
}

} // namespace zel::camera
