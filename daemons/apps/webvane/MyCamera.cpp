/*
 * Creates the camera unbound (null ComId) with JPEG decoding off; singleton() binds it and re-arms
 * the idle countdown whose expiry unbinds it.
 */
#include "MyCamera.h"

#include "MyCom.h"

using zel::valdrimo::api2::ComId;

MyCamera::MyCamera()
    : Camera(ComId::null()), m_idle(1000, 10, [this] { setComId(ComId::null()); }) {
    setJPGDecodingEnabled(false);
}

MyCamera::~MyCamera() = default;

MyCamera* MyCamera::singleton() {
    MyCamera* camera = Singleton<MyCamera>::singleton();
    if (camera)
        bindWhileAsked(camera, camera->m_idle);
    return camera;
}
