// TSpinEdit64: a spin edit whose value, limits and step are 64-bit integers,
// for byte offsets and block numbers of large disks. It keeps them in the
// double-precision fields of a floating-point spin edit shown without
// decimals, so integers beyond 2^53 are held to the precision of a double;
// the windows use 2^60 and 2^51 as maxima, both exact.
#pragma once

#include <QDoubleSpinBox>
#include <cstdint>

namespace kv {

class TSpinEdit64 : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit TSpinEdit64(QWidget* parent = nullptr);

    int64_t Value() const;
    int64_t MinValue() const;
    int64_t MaxValue() const;
    int64_t Increment() const;
    // Each hands the value on only when it differs from the current one, so
    // setting the value it already has raises no change.
    void SetValue(int64_t v);
    void SetMinValue(int64_t v);
    void SetMaxValue(int64_t v);
    void SetIncrement(int64_t v);
};

}  // namespace kv
