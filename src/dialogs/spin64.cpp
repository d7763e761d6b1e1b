#include "dialogs/spin64.h"

#include <cmath>

namespace kv {

namespace {

int64_t rounded(double v) {
    return static_cast<int64_t>(std::llround(v));
}

}  // namespace

TSpinEdit64::TSpinEdit64(QWidget* parent) : QDoubleSpinBox(parent) {
    setDecimals(0);
    setRange(0, 100);
    setSingleStep(1);
    setValue(0);
    setGroupSeparatorShown(false);
}

int64_t TSpinEdit64::Value() const {
    return rounded(value());
}

int64_t TSpinEdit64::MinValue() const {
    return rounded(minimum());
}

int64_t TSpinEdit64::MaxValue() const {
    return rounded(maximum());
}

int64_t TSpinEdit64::Increment() const {
    return rounded(singleStep());
}

void TSpinEdit64::SetValue(int64_t v) {
    if (v != Value()) {
        setValue(static_cast<double>(v));
    }
}

void TSpinEdit64::SetMinValue(int64_t v) {
    if (v != MinValue()) {
        setMinimum(static_cast<double>(v));
    }
}

void TSpinEdit64::SetMaxValue(int64_t v) {
    if (v != MaxValue()) {
        setMaximum(static_cast<double>(v));
    }
}

void TSpinEdit64::SetIncrement(int64_t v) {
    if (v != Increment()) {
        setSingleStep(static_cast<double>(v));
    }
}

}  // namespace kv

// The meta-object code beside the class, so that linking the class does not
// pull in the meta-object code of every other window of the library.
#include "moc_spin64.cpp"
