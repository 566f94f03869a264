// "Set Q14-S1's Base": reads and writes the base station's serial and modem parameters, one
// worker per request, over the serial port the Setting tab chose.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "base/base_params.h"
#include "common/job_host.h"
#include "jobs/base_station.h"
#include "jobs/download_job.h"
#include "link/port_names.h"
#include "ui/window_host.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace dorvanes::ui {

class SetBasePara : public QDialog {
    Q_OBJECT

  public:
    // `job` gives the port; `windowHost` is the main window's, whose status line tells of a port
    // that will not open. `rules` shortens the handshake for tests.
    SetBasePara(const DownloadJob& job, PortTable ports, JobHost& windowHost,
                QWidget* parent = nullptr, BaseRules rules = {});
    ~SetBasePara() override;

    // The message box, replaceable so tests need no native dialog.
    using MessageShower = std::function<void(const QString&, const QString&, MessageIcon)>;
    void SetMessageShower(MessageShower shower) { showMessage_ = std::move(shower); }

    // What the controls show chosen.
    BaseChoice ShownChoice() const;
    bool Busy() const { return busy_; }

  signals:
    // A request's worker has returned; emitted on the GUI thread after what it reported.
    void RequestFinished(int result);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    QGroupBox* BuildUsageGroup();
    QGroupBox* BuildParameterGroup();
    QGroupBox* BuildModemGroup();
    void BuildButtons(QWidget* row);

    // SetUsage and SetModemMode as the controls show them: the choice, the lists, the enables.
    void ShowChoice(const BaseChoice& choice);
    void FillModemRates(ModemMode mode);
    void ApplyEnables();
    void SetBusy(bool busy);

    void OnUsageClicked(int usage);
    void OnModeClicked(ModemMode mode);
    void OnSetParam();
    void OnReadParam();

    DownloadJob job_;
    MessageShower showMessage_;
    bool busy_ = false;
    bool closed_ = false;

    WindowHost host_;
    std::unique_ptr<JobHost> linkReports_;
    std::unique_ptr<BaseStation> station_;  // after the hosts it reports to

    QButtonGroup* usageGroup_ = nullptr;
    QButtonGroup* modeGroup_ = nullptr;
    QRadioButton* sync_ = nullptr;
    QRadioButton* async_ = nullptr;
    QLabel* setupLabel_ = nullptr;
    QComboBox* setup_ = nullptr;
    QLabel* modeLabel_ = nullptr;
    QLabel* modemBaudLabel_ = nullptr;
    QComboBox* modemBaud_ = nullptr;
    QLabel* dataFormatLabel_ = nullptr;
    QComboBox* dataFormat_ = nullptr;
    QPushButton* setParam_ = nullptr;
    QPushButton* readParam_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* exit_ = nullptr;
    QLineEdit* status_ = nullptr;
};

}  // namespace dorvanes::ui
