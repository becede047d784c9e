/*
 * Caches the latest odometry reading under a mutex, written by the robot API's event and read by
 * request threads as a seven-element JSON array.
 */
#include "MyOdometry.h"

#include <QJsonArray>
#include <QMutexLocker>

MyOdometry::~MyOdometry() = default;

void MyOdometry::readingsEvent(double x, double y, double phi, float vx, float vy, float omega,
                               unsigned int sequence) {
    // One lock over all seven fields keeps a reader from mixing one reading's position with
    // another's sequence.
    QMutexLocker lock(&m_mutex);
    m_x = x;
    m_y = y;
    m_phi = phi;
    m_vx = vx;
    m_vy = vy;
    m_omega = omega;
    m_sequence = sequence;
}

QByteArray MyOdometry::data() const {
    QJsonArray array;
    {
        QMutexLocker lock(&m_mutex);
        // The array is copied under the lock and serialized after it, so the lock covers only the
        // copy.
        array = QJsonArray{
            m_x, m_y, m_phi, double(m_vx), double(m_vy), double(m_omega), qint64(m_sequence)};
    }
    return toJson(array);
}
