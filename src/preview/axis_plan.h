// The picture's axes, planned before any of them is drawn: which ticks, at
// which column or row, with which labels, as a pure function of the sample
// rate, the centre frequency and the capture's times; and the writing of
// the numbers the picture shows.
#pragma once

#include "preview/waterfall.h"

#include <cstddef>
#include <cstdint>

// How the axes are labelled: hertz and seconds with a sample rate, else bins and pairs.
struct picture_axes_t {
    double sample_rate;  // hertz; 0 when unknown
    bool absolute;       // frequencies are centre + offset rather than offsets
    double centre;       // hertz
    // The time axis shows the time of day in UTC, from the markers: the
    // first sample is at utc_second + utc_fraction seconds since 1970, and
    // clock_rate pairs make a second.
    bool utc;
    int64_t utc_second;
    double utc_fraction;  // from 0 to below 1
    double clock_rate;
};

// The ticks of one axis, planned before any is drawn: tick k stands for
// value[k] x 10^exponent, a whole number of steps, so every label is written
// from integers, exactly, and the loops that find them count integers up
// to a bound.
constexpr int max_ticks = 32;  // more than either axis holds at its least spacing
struct tick_plan_t {
    int count;
    int64_t value[max_ticks];
    int place[max_ticks];      // column or row of the tick, from the waterfall's corner
    int exponent;
    int unit;                  // decimal exponent of the labels' unit: 6 for MHz, -3 for ms
    const char *suffix;        // the unit's name: " MHz", " ms", "k"
    const char *base_suffix;   // the unit's name without a prefix, for labels with an exponent
    bool with_exponent;        // labels are written as 2.5e−7 rather than in fixed digits
    bool clock;                // labels are times of day, HH:MM:SS, of value seconds since 1970
};


// What the frequency axis shows.
struct frequency_axis_t {
    tick_plan_t ticks;
    // Absolute frequencies were asked for, but their labels would need more
    // than absolute_digits digits, so offsets from the centre are shown.
    bool from_centre;
};

// Plans the frequency ticks of the waterfall's columns, bin -512 at column 0.
frequency_axis_t plan_frequency_axis(const picture_axes_t &axes);

// Plans the time ticks, from 0, of a waterfall of view.rows rows, each
// repeat pixel rows high.
tick_plan_t plan_time_axis(const waterfall_view_t &view, int repeat, const picture_axes_t &axes);

// Plans the time-of-day ticks of a UTC axis (axes.utc), from the first sample.
tick_plan_t plan_clock_axis(const waterfall_view_t &view, int repeat, const picture_axes_t &axes);

// Returns the name of the unit the time ticks of a plan from plan_time_axis
// are in, with a sample rate: "s", "ms", "µs" or "ns".
const char *time_axis_unit(const tick_plan_t &plan);

// Writes a tick's value in the plan's unit: a true minus sign, the digits
// and the unit; with an exponent ("−2.5e−7 Hz") when the plan asks for one;
// HH:MM:SS for a clock.
void format_tick(char *out, size_t size, int64_t value, const tick_plan_t &plan);

// Writes a level in dB with one decimal and a true minus sign.
void format_decibels(char *out, size_t size, double value);

// Writes a whole number with thousands separators.
void format_count(char *out, size_t size, uint64_t value);

// Writes a centre frequency for the caption: twelve significant digits, an
// exponent as the labels write one.
void format_centre(char *out, size_t size, double hertz);

// Writes the UTC date, YYYY-MM-DD, of a second since 1970 (proleptic
// Gregorian calendar, years 0001 to 9999).
void format_date(char *out, size_t size, int64_t second);
