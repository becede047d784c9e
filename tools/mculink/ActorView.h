#pragma once

#include <QTableWidget>
#include <QVector>

class QTimer;

namespace zel::valdrimo3::mculink {
class McuLink;
}

// The request table: one row per board request that changes something on the board. A click
// on a row's "Set" cell reads the row's Value text and queues the request on the link (sent
// with the next transmit); a "Repeat interval" of 1 ms or more on a motor-speed row sends
// that motor's speed on a timer, each time with a transmit of its own. Main thread only.
class ActorView : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int Rows = 51;
    static constexpr int ValueColumn = 1;
    static constexpr int ApplyColumn = 2;
    static constexpr int RepeatColumn = 3;
    static constexpr int Motors = 4;

    // link is not owned and must outlive the table.
    ActorView(QWidget* parent, zel::valdrimo3::mculink::McuLink* link);

    // Queues the request of a row from a typed text (what a click on its "Set" cell does);
    // rows outside the table do nothing.
    void apply(int row, const QString& text);

private slots:
    void on_itemClicked(QTableWidgetItem* item);
    void on_itemChanged(QTableWidgetItem* item);
    void on_setMotorSpeedTimer_timeout();

private:
    zel::valdrimo3::mculink::McuLink* m_link;
    QVector<QTimer*> m_timers;
};
