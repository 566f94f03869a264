/*
 * Dialog that reads and writes the base parameters through a BaseStation, which runs each request
 * on a worker and reports back through host_, a WindowHost bound to this dialog. The controls
 * mirror one BaseChoice: ShowChoice writes a choice into them, ShownChoice reads it back, and
 * ApplyEnables works out from usage, mode and busy_ which controls can be used. Usage and mode
 * clicks build a new choice with BaseUsageChoice or ClickBaseModemMode and redraw it whole. A
 * request's start and end arrive as the host's disable and enable calls, which set and clear
 * busy_. Closing sets closed_ and closes the station.
 */
#include "ui/set_base_para.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace dorvanes::ui {

namespace {

// Suffixes for the usage buttons' object names. BuildUsageGroup indexes this array with the same
// position as kBaseUsageNames, so it needs one entry per usage name.
constexpr int kUsageIds[] = {1121, 1122, 1123, 1124};

// The link's reports while the dialog is open: a port that will not open goes to the main
// window's status line; a message box goes over the dialog, whose host stops waiting for it
// once the dialog closes.
class LinkReports final : public JobHost {
  public:
    LinkReports(JobHost& window, JobHost& dialog) : window_(window), dialog_(dialog) {}

    void SetStatus(const std::string& text) override { window_.SetStatus(text); }
    // Progress and the enable calls from the link have no effect here; the dialog's busy state
    // follows host_ alone.
    void SetProgress(int) override {}
    void ShowMessage(const std::string& caption, const std::string& text,
                     MessageIcon icon) override {
        dialog_.ShowMessage(caption, text, icon);
    }
    void DisableControls() override {}
    void EnableControls() override {}

  private:
    JobHost& window_;
    JobHost& dialog_;
};

// An icon matching none of the three leaves the box with Qt's default, which is no icon.
void RunMessageBox(QWidget* parent, const QString& caption, const QString& text, MessageIcon icon) {
    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setText(text);
    if (icon == MessageIcon::Warning) box.setIcon(QMessageBox::Warning);
    if (icon == MessageIcon::Error) box.setIcon(QMessageBox::Critical);
    if (icon == MessageIcon::Information) box.setIcon(QMessageBox::Information);
    box.exec();
}

QLabel* Label(const char* text, QWidget* parent) {
    // Label text is read as Latin-1 bytes; the parent given takes ownership of the label.
    return new QLabel(QString::fromLatin1(text), parent);
}

}  // namespace

SetBasePara::SetBasePara(const DownloadJob& job, PortTable ports, JobHost& windowHost,
                         QWidget* parent, BaseRules rules)
    : QDialog(parent),
      job_(job),
      host_(this,
            HostHandlers{
                [this](const std::string& text) {
                    // Station texts are decoded from the local 8-bit encoding, unlike the Latin-1
                    // captions of the controls.
                    status_->setText(QString::fromLocal8Bit(text.c_str()));
                },
                [](int) {},
                [this](const std::string& caption, const std::string& text, MessageIcon icon) {
                    // Goes through showMessage_ rather than RunMessageBox so that SetMessageShower
                    // can replace the box; WindowHost skips this call while closing.
                    showMessage_(QString::fromLocal8Bit(caption.c_str()),
                                 QString::fromLocal8Bit(text.c_str()), icon);
                },
                [this] { SetBusy(true); },
                // The request's end: its worker is about to return; once it has, the next
                // click starts the next request.
                [this] {
                    station_->Wait();
                    SetBusy(false);
                },
                [](const std::vector<std::string>&, int) {},
                [] {},
            }) {
    // The default shower is a modal QMessageBox over the dialog.
    showMessage_ = [this](const QString& caption, const QString& text, MessageIcon icon) {
        RunMessageBox(this, caption, text, icon);
    };
    // Built before station_ because options.linkHost points at it. Being declared before station_,
    // it is also destroyed after it.
    linkReports_ = std::make_unique<LinkReports>(windowHost, host_);
    BaseStationOptions options;
    options.ports = std::move(ports);
    options.linkHost = linkReports_.get();
    options.rules = rules;
    station_ = std::make_unique<BaseStation>(host_, std::move(options));
    // From here on, Ask's wait and the handlers that open dialogs follow the closing flag in the
    // station's Context().
    host_.WatchClosing(station_->Context().closing);
    // Both queued behind the request's own host calls, so they reach the dialog in order.
    station_->SetOnRead([this](const BaseChoice& choice) {
        QMetaObject::invokeMethod(
            this, [this, choice] { ShowChoice(choice); }, Qt::QueuedConnection);
    });
    station_->SetFinished([this](ResultCode code) {
        QMetaObject::invokeMethod(
            this,
            [this, code] {
                // Once the dialog has closed, RequestFinished is not emitted, so listeners see no
                // result for a request that was ended by closing.
                if (!closed_) emit RequestFinished(code);
            },
            Qt::QueuedConnection);
    });

    setWindowTitle(QStringLiteral("Set Q14-S1's Base"));
    auto* top = new QVBoxLayout(this);
    top->addWidget(BuildUsageGroup());
    top->addWidget(BuildParameterGroup());
    auto* row = new QWidget(this);
    BuildButtons(row);
    top->addWidget(row);
    status_ = new QLineEdit(this);
    status_->setObjectName(QStringLiteral("status1134"));
    status_->setReadOnly(true);
    top->addWidget(status_);

    // Starts on the Nac usage's default choice. SetBusy(false) then sets the button enables and
    // runs ApplyEnables again.
    ShowChoice(BaseUsageChoice(BaseUsage::Nac));
    SetBusy(false);
    setParam_->setFocus();
}

SetBasePara::~SetBasePara() {
    // The worker is joined before the controls it reports to go.
    station_->Close();
}

QGroupBox* SetBasePara::BuildUsageGroup() {
    auto* group = new QGroupBox(QStringLiteral(" Please Select Usage "), this);
    auto* layout = new QHBoxLayout(group);
    usageGroup_ = new QButtonGroup(this);
    // The button id is the position in kBaseUsageNames. ShownChoice casts that id straight back to
    // BaseUsage, so the names must be in the enum's order.
    for (std::size_t u = 0; u < kBaseUsageNames.size(); ++u) {
        auto* button = new QRadioButton(QString::fromLatin1(kBaseUsageNames[u]), group);
        button->setObjectName(QStringLiteral("usage%1").arg(kUsageIds[u]));
        usageGroup_->addButton(button, static_cast<int>(u));
        layout->addWidget(button);
    }
    connect(usageGroup_, &QButtonGroup::idClicked, this, &SetBasePara::OnUsageClicked);
    return group;
}

QGroupBox* SetBasePara::BuildParameterGroup() {
    auto* group = new QGroupBox(QStringLiteral(" Set Communication Parameter "), this);
    auto* layout = new QHBoxLayout(group);
    auto* serial = new QGroupBox(QStringLiteral(" Serial Port "), group);
    auto* serialLayout = new QGridLayout(serial);
    setupLabel_ = Label("Setup:", serial);
    setup_ = new QComboBox(serial);
    setup_->setObjectName(QStringLiteral("setup1126"));
    for (const char* caption : kBaseSetupCaptions)
        setup_->addItem(QString::fromLatin1(caption));
    serialLayout->addWidget(setupLabel_, 0, 0);
    serialLayout->addWidget(setup_, 0, 1);
    // Stretching the empty second row keeps the Setup row at the top when the modem group makes
    // the box taller.
    serialLayout->setRowStretch(1, 1);
    layout->addWidget(serial);
    // Stretch factor 1 gives the modem group any extra width.
    layout->addWidget(BuildModemGroup(), 1);
    return group;
}

QGroupBox* SetBasePara::BuildModemGroup() {
    auto* modem = new QGroupBox(QStringLiteral(" Modem "), this);
    auto* grid = new QGridLayout(modem);
    modeLabel_ = Label("Mode:", modem);
    sync_ = new QRadioButton(QStringLiteral("Sync"), modem);
    sync_->setObjectName(QStringLiteral("sync1128"));
    async_ = new QRadioButton(QStringLiteral("Async"), modem);
    async_->setObjectName(QStringLiteral("async1129"));
    modeGroup_ = new QButtonGroup(this);
    // Button ids are ModemMode values, so checkedId() casts straight back in ShownChoice and in
    // the idClicked lambda below.
    modeGroup_->addButton(sync_, static_cast<int>(ModemMode::Sync));
    modeGroup_->addButton(async_, static_cast<int>(ModemMode::Async));
    modemBaudLabel_ = Label("Baud Rate:", modem);
    modemBaud_ = new QComboBox(modem);
    modemBaud_->setObjectName(QStringLiteral("modemBaud1132"));
    dataFormatLabel_ = Label("Data Format:", modem);
    dataFormat_ = new QComboBox(modem);
    dataFormat_->setObjectName(QStringLiteral("dataFormat1133"));
    for (const char* format : kBaseDataFormats)
        dataFormat_->addItem(QString::fromLatin1(format));
    grid->addWidget(modeLabel_, 0, 0);
    grid->addWidget(sync_, 0, 1);
    grid->addWidget(async_, 0, 2);
    grid->addWidget(modemBaudLabel_, 1, 0);
    grid->addWidget(modemBaud_, 1, 1, 1, 2);
    grid->addWidget(dataFormatLabel_, 2, 0);
    grid->addWidget(dataFormat_, 2, 1, 1, 2);
    connect(modeGroup_, &QButtonGroup::idClicked, this,
            [this](int mode) { OnModeClicked(static_cast<ModemMode>(mode)); });
    return modem;
}

void SetBasePara::BuildButtons(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Auto-default is off on each button, so Enter reaches only Set Param., which is made the
    // default below.
    auto make = [&](const char* text, const char* name) {
        auto* button = new QPushButton(QString::fromLatin1(text), row);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoDefault(false);
        layout->addWidget(button);
        return button;
    };
    setParam_ = make("Set Param.", "setParam1119");
    readParam_ = make("Read Param.", "readParam1118");
    stop_ = make("Stop", "stop1120");
    exit_ = make("Exit", "exit2");
    setParam_->setDefault(true);
    connect(setParam_, &QPushButton::clicked, this, &SetBasePara::OnSetParam);
    connect(readParam_, &QPushButton::clicked, this, &SetBasePara::OnReadParam);
    // Stop only asks the station to stop. The worker ends on its own, and the host's enable
    // handler then clears busy_.
    connect(stop_, &QPushButton::clicked, this, [this] { station_->RequestStop(); });
    // Exit closes the dialog, which goes through closeEvent and closes the station.
    connect(exit_, &QPushButton::clicked, this, &SetBasePara::close);
}

BaseChoice SetBasePara::ShownChoice() const {
    BaseChoice c;
    c.usage = static_cast<BaseUsage>(usageGroup_->checkedId());
    c.setup = setup_->currentIndex();
    const int mode = modeGroup_->checkedId();
    // -1 means no mode button is checked, which is how ShowChoice leaves a choice without a mode;
    // it maps to ModemMode::None.
    c.mode = mode < 0 ? ModemMode::None : static_cast<ModemMode>(mode);
    c.modemBaud = modemBaud_->currentIndex();
    c.dataFormat = dataFormat_->currentIndex();
    return c;
}

void SetBasePara::ShowChoice(const BaseChoice& c) {
    usageGroup_->button(static_cast<int>(c.usage))->setChecked(true);
    setup_->setCurrentIndex(c.setup);
    // No mode is shown for Default: neither button checked.
    modeGroup_->setExclusive(false);
    sync_->setChecked(c.mode == ModemMode::Sync);
    async_->setChecked(c.mode == ModemMode::Async);
    // Exclusivity is switched off around the two setChecked calls because an exclusive group does
    // not let its checked button be unchecked; switched back on, the group again allows at most
    // one checked button.
    modeGroup_->setExclusive(true);
    FillModemRates(c.mode);
    // The baud index is checked against the refilled list. E.g. index 4 after Sync leaves two
    // rates falls back to kNoEntry.
    modemBaud_->setCurrentIndex(c.modemBaud < modemBaud_->count() ? c.modemBaud : kNoEntry);
    dataFormat_->setCurrentIndex(c.dataFormat);
    ApplyEnables();
}

// Sync offers the first two rates, Async all seven; without a mode the list stays as it was.
void SetBasePara::FillModemRates(ModemMode mode) {
    if (mode == ModemMode::None) return;
    const int wanted =
        static_cast<int>(mode == ModemMode::Sync ? kSyncModemRates : kBaseModemRates.size());
    // Signals are blocked so that removing or adding rates reports no index changes during the
    // refill.
    const QSignalBlocker block(modemBaud_);
    while (modemBaud_->count() > wanted)
        modemBaud_->removeItem(modemBaud_->count() - 1);
    // Appends from the current count; e.g. going from 2 to 7 adds kBaseModemRates[2] through [6].
    while (modemBaud_->count() < wanted)
        modemBaud_->addItem(QString::number(kBaseModemRates[modemBaud_->count()]));
}

void SetBasePara::ApplyEnables() {
    const BaseChoice c = ShownChoice();
    // BaseControlsFor decides from usage and mode alone; busy_ then disables every one of these
    // controls.
    const BaseControls controls = BaseControlsFor(c.usage, c.mode);
    // While a request runs nothing it reads or fills can change.
    const bool idle = !busy_;
    setupLabel_->setEnabled(idle && controls.setup);
    setup_->setEnabled(idle && controls.setup);
    modeLabel_->setEnabled(idle && controls.mode);
    sync_->setEnabled(idle && controls.mode);
    async_->setEnabled(idle && controls.mode);
    modemBaudLabel_->setEnabled(idle && controls.modemBaud);
    modemBaud_->setEnabled(idle && controls.modemBaud);
    dataFormatLabel_->setEnabled(idle && controls.dataFormat);
    dataFormat_->setEnabled(idle && controls.dataFormat);
    // Usage buttons depend on busy_ only.
    for (QAbstractButton* button : usageGroup_->buttons())
        button->setEnabled(idle);
}

void SetBasePara::SetBusy(bool busy) {
    // Set Param. and Read Param. can be used only while idle, and Stop only while busy.
    busy_ = busy;
    setParam_->setEnabled(!busy);
    readParam_->setEnabled(!busy);
    stop_->setEnabled(busy);
    ApplyEnables();
}

void SetBasePara::OnUsageClicked(int usage) {
    // A usage click discards the shown choice and shows that usage's defaults.
    ShowChoice(BaseUsageChoice(static_cast<BaseUsage>(usage)));
}

void SetBasePara::OnModeClicked(ModemMode mode) {
    BaseChoice c = ShownChoice();
    // ClickBaseModemMode edits the shown choice and keeps its other fields. The whole choice is
    // then redrawn, so the rate list and the enables follow the new mode.
    ClickBaseModemMode(c, mode);
    ShowChoice(c);
}

void SetBasePara::OnSetParam() {
    // The busy_ check starts a request only while idle, in addition to the disabled buttons.
    if (busy_) return;
    // Only InvalidParameter writes to the status line here; Started and Busy leave all reporting
    // to the station and its host.
    switch (station_->Write(job_, ShownChoice())) {
        case BaseStart::InvalidParameter:
            status_->setText(QString::fromLatin1(kBaseInvalidParameter));
            break;
        case BaseStart::Started:
        case BaseStart::Busy:
            break;
    }
}

void SetBasePara::OnReadParam() {
    if (busy_) return;
    station_->Read(job_);
}

void SetBasePara::closeEvent(QCloseEvent* event) {
    // closed_ lets this block run once, since Exit, Escape and the close box can all arrive; the
    // finished callback also checks it.
    if (!closed_) {
        closed_ = true;
        // Stop, and wait for the worker before its link closes; it leaves the dialog alone.
        station_->Close();
    }
    // The close is never refused, even while a request runs.
    event->accept();
}

void SetBasePara::reject() {
    // Escape closes the dialog the same way as Exit and the close box.
    close();
}

}  // namespace dorvanes::ui
