#pragma once

#include "convert/BatchSettings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace mirevan::app {

// 设置: the settings of the evening's batches, as config.ini holds them. Each field's object
// name is its key.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    SettingsDialog(const convert::UserSettings& settings, QWidget* parent);

    // What the fields show now.
    convert::UserSettings settings() const;

private:
    QSpinBox* parallel_ = nullptr; // 0: 自动
    QSpinBox* rateLimit_ = nullptr;
    QCheckBox* keepAwake_ = nullptr;
    QSpinBox* retries_ = nullptr;
    QComboBox* quality_ = nullptr;
    QComboBox* format_ = nullptr;
    QCheckBox* gradeFolders_ = nullptr;
    QCheckBox* notifyAtEnd_ = nullptr;
};

// The settings a batch runs with, where they differ from a plain evening: "限速 20 KB/s ·
// 防止休眠中"; empty when there is nothing to say.
std::string settingsSummary(const convert::UserSettings& settings);

} // namespace mirevan::app
