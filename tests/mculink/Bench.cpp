/*
 * Drives the mculink window against a simulated board. One offscreen QApplication serves the whole
 * process. Each Bench starts a board that is found through a by-id folder in its temporary
 * directory, and then builds a window that is pointed at that same folder and at a log file there.
 * The helpers find widgets by object name and operate them with real mouse clicks.
 */
#include "Bench.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

// Created once, on first call, and kept for the rest of the process. argc and argv are static
// because QApplication keeps referring to them.
QApplication& application() {
    static int argc = 1;
    static char name[] = "mculinkwin_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Must be set before QApplication is constructed, or the platform is already chosen.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

void clickCell(QTableWidget* table, int row, int column) {
    QTableWidgetItem* item = table->item(row, column);
    // Scrolling comes first: for a cell out of view, visualItemRect would give a point outside the
    // viewport.
    table->scrollToItem(item);
    const QRect cell = table->visualItemRect(item);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
}

Bench::Bench() {
    // Widgets can only be made once the application exists.
    application();
    sim::ioboard::SimBoard::Options options;
    options.byIdFolder = byIdFolder();
    QString error;
    // A failed start is recorded, but the window is still built, so the test can go on and report
    // what follows.
    if (!board.start(options, &error)) {
        ADD_FAILURE() << error.toStdString();
    }
    MainWindow::Paths paths;
    paths.byIdFolder = byIdFolder();
    paths.logFile = logPath();
    window = std::make_unique<MainWindow>(paths);
    window->resize(1400, 900);
    window->show();
}

// The window goes before the board stops.
Bench::~Bench() {
    window.reset();
    board.stop();
}

QString Bench::byIdFolder() const {
    return QString::fromStdString(dir.path());
}

QString Bench::logPath() const {
    return QString::fromStdString(dir.file("mculink.log"));
}

QPushButton* Bench::connectButton() const {
    return window->findChild<QPushButton*>(QStringLiteral("connectButton"));
}
QPushButton* Bench::transmitButton() const {
    return window->findChild<QPushButton*>(QStringLiteral("transmitButton"));
}
QComboBox* Bench::portChoice() const {
    return window->findChild<QComboBox*>(QStringLiteral("portChoice"));
}
SensorView* Bench::readings() const {
    return window->findChild<SensorView*>(QStringLiteral("sensorView"));
}
ActorView* Bench::requests() const {
    return window->findChild<ActorView*>(QStringLiteral("actorView"));
}
LogView* Bench::logView() const {
    return window->findChild<LogView*>(QStringLiteral("logView"));
}

void Bench::click(QPushButton* button) const {
    QTest::mouseClick(button, Qt::LeftButton);
}

bool Bench::open() {
    // Index 0 is the "USB" entry.
    portChoice()->setCurrentIndex(0);
    click(connectButton());
    return connectButton()->text() == QLatin1String("Close connection");
}

void Bench::set(int row, const QString& text) const {
    requests()->item(row, ActorView::ValueColumn)->setText(text);
    clickCell(requests(), row, ActorView::ApplyColumn);
}

void Bench::get(int row) const {
    clickCell(readings(), row, SensorView::ApplyColumn);
}

QString Bench::reading(int row) const {
    return readings()->item(row, SensorView::ValueColumn)->text();
}

// Matches a substring in any entry, not just whole entries.
bool Bench::logged(const QString& text) const {
    for (int i = 0; i < logView()->count(); ++i) {
        if (logView()->item(i)->text().contains(text)) {
            return true;
        }
    }
    return false;
}

QList<QByteArray> Bench::frames() const {
    QList<QByteArray> bodies;
    const auto frames = board.frames();
    for (const auto& f : frames) {
        bodies << f.body;
    }
    return bodies;
}
