/*
 * Builds the dialog, lays out its widgets and wires the link to them. The connect button opens or
 * closes the link on the chosen port, the transmit button calls the link's transmit, and the
 * link's message signals feed the log view. A repeating timer calls the link's parse every 50 ms
 * from construction on. The sensor and actor tables get the address of the member link, and
 * updateConnectButton runs after each open or close, so the button text and the transmit button
 * follow the link's state.
 */
#include "MainWindow.h"

#include "ActorView.h"
#include "LogView.h"
#include "SensorView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int ReceiveIntervalMs = 50;
// The offered names run from COM0 to COM99, after the USB entry at index 0.
constexpr int ComPorts = 100;
const char* const UsbChoice = "USB";
} // namespace

MainWindow::MainWindow() : MainWindow(Paths()) {}

MainWindow::MainWindow(const Paths& paths) : QDialog(nullptr), m_byIdFolder(paths.byIdFolder) {
    m_logView = new LogView(this, paths.logFile);
    m_logView->setObjectName(QStringLiteral("logView"));
    m_connectButton = new QPushButton(this);
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    m_portChoice = new QComboBox(this);
    m_portChoice->setObjectName(QStringLiteral("portChoice"));
    m_transmitButton = new QPushButton(this);
    m_transmitButton->setObjectName(QStringLiteral("transmitButton"));

    m_receiveTimer = new QTimer(this);
    m_receiveTimer->setObjectName(QStringLiteral("receiveTimer"));
    m_sensorView = new SensorView(this, &m_com);
    m_sensorView->setObjectName(QStringLiteral("sensorView"));
    m_actorView = new ActorView(this, &m_com);
    m_actorView->setObjectName(QStringLiteral("actorView"));

    // on_connectButton_clicked compares against this same text, so the item and that comparison
    // share UsbChoice.
    m_portChoice->addItem(QLatin1String(UsbChoice));
    for (int i = 0; i < ComPorts; ++i) {
        m_portChoice->addItem(QStringLiteral("COM%1").arg(i));
    }
    m_portChoice->setCurrentIndex(0);
    m_transmitButton->setText(QStringLiteral("Transmit"));

    auto* layout = new QVBoxLayout(this);
    auto* connection = new QHBoxLayout();
    connection->addWidget(m_connectButton);
    connection->addWidget(m_portChoice);
    layout->addLayout(connection);
    auto* transmit = new QHBoxLayout();
    transmit->addWidget(m_transmitButton);
    layout->addLayout(transmit);
    auto* tables = new QHBoxLayout();
    tables->addWidget(m_sensorView);
    tables->addWidget(m_actorView);
    layout->addLayout(tables);
    layout->addWidget(m_logView);

    // Sets the button text and the transmit button's enabled state from the link before the user
    // can click anything.
    updateConnectButton();

    connect(m_connectButton, &QPushButton::clicked, this, &MainWindow::on_connectButton_clicked);
    connect(m_transmitButton, &QPushButton::clicked, this, &MainWindow::on_transmitButton_clicked);
    connect(&m_com, &Com::info, m_logView, &LogView::info);
    connect(&m_com, &Com::warning, m_logView, &LogView::warning);
    connect(&m_com, &Com::error, m_logView, &LogView::error);
    connect(&m_com, &Com::log, m_logView, &LogView::log);
    connect(m_receiveTimer, &QTimer::timeout, this, &MainWindow::on_receiveTimer_timeout);

    // Repeating, not single-shot: parse runs on every tick, whether or not the link is open.
    m_receiveTimer->setInterval(ReceiveIntervalMs);
    m_receiveTimer->setSingleShot(false);
    m_receiveTimer->start();
}

// The button is refreshed from isOpen after the call, so if open leaves the link closed, the
// button still reads "Open connection".
void MainWindow::on_connectButton_clicked() {
    if (m_com.isOpen()) {
        m_com.close();
    } else if (m_portChoice->currentText() == QLatin1String(UsbChoice)) {
        m_com.open(m_byIdFolder);
    } else {
        // The Latin-1 bytes are a temporary that lives only until the end of this statement.
        m_com.open(m_portChoice->currentText().toLatin1().constData());
    }
    updateConnectButton();
}

void MainWindow::on_transmitButton_clicked() {
    m_com.transmit();
}

void MainWindow::on_receiveTimer_timeout() {
    m_com.parse();
}

void MainWindow::updateConnectButton() {
    const bool open = m_com.isOpen();
    m_connectButton->setText(open ? QStringLiteral("Close connection")
                                  : QStringLiteral("Open connection"));
    m_transmitButton->setEnabled(open);
}
