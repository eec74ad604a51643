// Peak to level conversion of the level reporter.
#pragma once

// What a route that carried no signal reports.
inline constexpr double silenceDb = -120.0;

// The loudest reading a meter gives: the level of the largest finite float, 20 × log10(FLT_MAX) to
// one decimal. An infinite peak reads as this.
inline constexpr double loudestDb = 770.6;

// 20 × log10(peak) decibels to one decimal; silenceDb for a peak that is 0, negative or not a
// number, loudestDb for an infinite one. No clamp otherwise: a tiny peak gives less than silenceDb,
// a loud one more than 0.
double levelDb(float peak) noexcept;

// A value to one decimal, halves going away from zero: R(value × 10) ÷ 10.
double roundToTenth(double value) noexcept;
