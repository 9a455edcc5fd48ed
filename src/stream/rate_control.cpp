#include "stream/rate_control.h"

#include <algorithm>
#include <cmath>

namespace quorvex {

namespace {

// Share of the newest picture in the running averages.
constexpr double kDecay = 1.0 - 1.0 / RateController::kHorizonPictures;
// Weight of a new observation in a type's model constant.
constexpr double kModelStep = 0.25;
// Most the base lambda moves from one picture to the next: faster over the
// first pictures, where the first lambda may be far off, then slowly. Not
// much faster: a type whose first pictures keep everything says little of
// the lambda at which it starts to give, and a lambda that doubled with each
// of them would overshoot onto the first GOP's reference pictures.
constexpr double kMaxStep = 1.1;
constexpr double kMaxFirstStep = 1.4;
constexpr uint64_t kFirstPictures = 24;
// Pictures of an intra-only stream are alike, and one that overshoots is
// followed by one the fit sets right: faster from the first lambda.
constexpr double kMaxFirstIntraStep = 2.0;
// Ratios the models are asked for, and observed ratios taken as saturated.
constexpr double kLeastRatio = 0.01;
constexpr double kSaturated = 0.999;
// The intra-only fit: share of a picture's weight kept at the next one, the
// ratios it takes pictures from, the prior's weight (in squared log lambda)
// and the slopes it may find.
constexpr double kFitKeep = 0.7;
constexpr double kFitLeast = 0.02;
constexpr double kFitMost = 0.98;
constexpr double kFitPrior = 0.005;
constexpr double kFitLeastGamma = 0.25;
constexpr double kFitMostGamma = 4.0;

const RateControlSettings* allocation_override = nullptr;

}  // namespace

bool RateController::valid_ratio(double ratio) { return std::isfinite(ratio) && ratio > 0 && ratio <= 1; }

double RateController::ratio_for_size(uint64_t target_bytes, uint64_t input_bytes) {
    if (input_bytes == 0 || target_bytes == 0 || target_bytes > input_bytes) return -1;
    return static_cast<double>(target_bytes) / static_cast<double>(input_bytes);
}

void override_rate_allocation(const RateControlSettings* allocation) { allocation_override = allocation; }

RateController::RateController(const RateControlSettings& settings) : settings_(settings) {
    if (allocation_override != nullptr) {
        settings_.p_factor = allocation_override->p_factor;
        settings_.b_factor = allocation_override->b_factor;
        settings_.drift = allocation_override->drift;
    }
    // The guess, made through the B pictures, which give most: DVD-rate
    // streams give about 3/4 where B pictures have a lambda near 100, and the
    // model's odds (1 / ratio - 1) grow with lambda.
    const double guess = 96.0 / settings_.b_factor * (1.0 / settings.ratio - 1.0);
    base_ = std::clamp(settings.initial_lambda > 0 ? settings.initial_lambda : guess, kMinLambda, kMaxLambda);
    // Until a type is seen, its model gives the target at the first lambda,
    // as its pictures get it: the I picture at a GOP's start, a P picture
    // half-way through one (as if GOPs were kFirstGopLength pictures long).
    const double r = std::min(settings.ratio, kSaturated);
    const double first = static_cast<double>(kFirstGopLength);
    const std::array<double, 3> place = {first - 1, first / 2, 0};
    for (int t = 0; t < 3; ++t) {
        const double weight = t == 2 ? 1.0 : 1.0 / (1.0 + settings_.drift * place[t]);
        log_c_[t] = std::log(base_ * factor(t) * weight) - std::log(1.0 / r - 1.0) / kGamma;
    }
}

int RateController::type_index(int picture_coding_type) {
    switch (picture_coding_type) {
        case 2: return 1;
        case 3: return 2;
        default: return 0;  // I and D
    }
}

double RateController::factor(int type) const {
    return type == 1 ? settings_.p_factor : type == 2 ? settings_.b_factor : 1.0;
}

// Error put into a reference picture returns in every picture predicted from
// it, directly or through other references: the pictures after it in its GOP.
// Weighting its distortion by their number divides its lambda by it.
double RateController::drift_weight(int type) const {
    if (type == 2 || settings_.drift <= 0) return 1.0;
    const uint64_t length = std::max(gop_length_, gop_position_);
    const double descendants = static_cast<double>(length - gop_position_);
    return 1.0 / (1.0 + settings_.drift * descendants);
}

void RateController::start_picture(int picture_coding_type) {
    const int type = type_index(picture_coding_type);
    if (type == 0) {
        if (gop_position_ > 0) {
            gop_length_ = gop_position_;
            gop_seen_ = true;
        }
        gop_position_ = 0;
        // An intra-only stream: the first I picture was weighted as if a GOP
        // of predicted pictures followed it; every I picture has weight 1,
        // else the model would be averaged over the first one's for
        // kWeightHistory pictures.
        if (intra_only()) log_weights_[0].fill(0);
    }
    ++gop_position_;
    if (type != 0 && started_[1] == 0 && started_[2] == 0 && fitted_) {
        // The stream is not intra-only after all: the I model goes back to
        // the common exponent, through the middle of the pictures fitted.
        gamma_[0] = kGamma;
        log_c_[0] = (fit_[1] - fit_[2] / kGamma) / fit_[0];
        fitted_ = false;
    }
    const double keep = std::min(kDecay, 1.0 - 1.0 / static_cast<double>(++pictures_started_));
    for (int t = 0; t < 3; ++t) frequency_[t] = keep * frequency_[t] + (t == type ? 1 - keep : 0.0);
    log_weights_[type][started_[type]++ % kWeightHistory] = std::log(drift_weight(type));
}

double RateController::lambda(int picture_coding_type) const {
    const int type = type_index(picture_coding_type);
    return base_ * factor(type) * drift_weight(type);
}

// A type's share of the input ahead: its pictures' mean size times how often
// it comes. Until a whole GOP has been seen, the I picture that opened the
// stream counts as one of a GOP of typical length, not as the large share of
// the few pictures so far that it is, which would ask the first P and B
// pictures to give far more than they will have to (or the I picture alone
// to give what the stream must, before a P or B picture is recorded).
double RateController::share(int type) const {
    double f = frequency_[type];
    if (!gop_seen_) {
        const double intra = 1.0 / static_cast<double>(std::max(kFirstGopLength, gop_position_));
        const double predicted = frequency_[1] + frequency_[2];
        f = type == 0 ? intra : predicted > 0 ? (1 - intra) * frequency_[type] / predicted : 0.0;
    }
    // A type not yet recorded: pictures of the mean size so far.
    return f * (type_done_[type] > 0 ? type_bits_[type] : mean_picture_bits_);
}

double RateController::predicted_ratio(double base) const {
    double ratio = 0;
    double total = 0;
    for (int t = 0; t < 3; ++t) {
        const double w = share(t);
        if (w <= 0) continue;
        // B pictures, and every picture without drift weights, have weight 1.
        const bool weighted = t != 2 && settings_.drift > 0;
        const std::size_t n = weighted ? static_cast<std::size_t>(std::min<uint64_t>(started_[t], kWeightHistory)) : 0;
        const double log_base = std::log(base * factor(t)) - log_c_[t];
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += 1.0 / (1.0 + std::exp(gamma_[t] * (log_base + log_weights_[t][i])));
        const double type_ratio = n > 0 ? sum / static_cast<double>(n) : 1.0 / (1.0 + std::exp(gamma_[t] * log_base));
        ratio += w * type_ratio;
        total += w;
    }
    return total > 0 ? ratio / total : 1.0;
}

void RateController::picture_done(int picture_coding_type, uint64_t bits_in, uint64_t bits_out, double lambda) {
    const int type = type_index(picture_coding_type);
    bits_in_ += bits_in;
    bits_out_ += bits_out;
    ++pictures_;
    if (bits_in == 0) return;

    const double log_lambda = std::log(lambda);
    // The model moves part of the way toward the ratio observed, in ratios
    // rather than in lambda_0: near 1 a small change of ratio means a large
    // one of lambda_0, and one noisy picture should not swing the lambda.
    const double observed = static_cast<double>(bits_out) / static_cast<double>(bits_in);
    const double predicted = 1.0 / (1.0 + std::exp(kGamma * (log_lambda - log_c_[type])));
    const double aim = std::clamp(seen_[type] ? predicted + kModelStep * (observed - predicted) : observed, 1e-6,
                                  kSaturated);
    const double log_c = log_lambda - std::log(1.0 / aim - 1.0) / kGamma;
    if (type == 0) {
        fit_intra(log_lambda, observed);
        last_intra_lambda_ = lambda;
    }
    if (type == 0 && intra_only() && fit_[0] > 0) {
        log_c_[0] = fit_log_c_;
        gamma_[0] = fit_gamma_;
        fitted_ = true;
    } else if (seen_[type]) {
        log_c_[type] = log_c;
    } else {
        // The first picture of a type sets its model, and that of the other
        // predicted type when not yet seen: a better guess than the first
        // lambda's. An I picture keeps nearly everything at a lambda where
        // predicted pictures give much, so it sets only its own.
        for (int t = 0; t < 3; ++t) {
            if (t == type || (!seen_[t] && type != 0 && t != 0)) log_c_[t] = log_c;
        }
    }
    seen_[type] = true;

    // Plain means over the first pictures, running averages after.
    const double in = static_cast<double>(bits_in);
    const double keep = std::min(kDecay, 1.0 - 1.0 / static_cast<double>(pictures_));
    mean_picture_bits_ = keep * mean_picture_bits_ + (1 - keep) * in;
    // A type's mean size remembers about as many pictures of the stream as
    // the other averages, i.e. fewer of its own when it is rare.
    const double own = std::max(1.0, kHorizonPictures * frequency_[type]);
    const double keep_type = std::min(1.0 - 1.0 / own, 1.0 - 1.0 / static_cast<double>(++type_done_[type]));
    type_bits_[type] = keep_type * type_bits_[type] + (1 - keep_type) * in;
    choose_base();
}

bool RateController::intra_only() const { return gop_seen_ && started_[1] == 0 && started_[2] == 0; }

// Pictures of an intra-only stream are alike and each keeps the lambda it is
// given: the model is fitted to the latest of them by least squares, its
// slope included, which the step-by-step model of the other types would take
// many pictures to find on a curve steeper or flatter than kGamma. A picture
// that keeps (nearly) everything or nothing counts as keeping kFitMost or
// kFitLeast: it tells that lambda lies beyond, not how far; a weak prior
// holds the slope near kGamma while the lambdas seen barely differ.
void RateController::fit_intra(double log_lambda, double observed) {
    // Log-odds of what is given, growing with lambda.
    const double y = std::log(1.0 / std::clamp(observed, kFitLeast, kFitMost) - 1.0);
    fit_ = {kFitKeep * fit_[0] + 1, kFitKeep * fit_[1] + log_lambda, kFitKeep * fit_[2] + y,
            kFitKeep * fit_[3] + log_lambda * log_lambda, kFitKeep * fit_[4] + log_lambda * y};
    const double mean_x = fit_[1] / fit_[0];
    const double mean_y = fit_[2] / fit_[0];
    const double sxx = fit_[3] - fit_[0] * mean_x * mean_x;
    const double sxy = fit_[4] - fit_[0] * mean_x * mean_y;
    fit_gamma_ = std::clamp((sxy + kFitPrior * kGamma) / (sxx + kFitPrior), kFitLeastGamma, kFitMostGamma);
    fit_log_c_ = mean_x - mean_y / fit_gamma_;
}

void RateController::choose_base() {
    const double ratio = settings_.ratio;
    double horizon = kHorizonPictures * mean_picture_bits_;
    const double input_bits = 8.0 * static_cast<double>(settings_.input_bytes);
    if (input_bits > static_cast<double>(bits_in_)) horizon = std::max(horizon, input_bits - static_cast<double>(bits_in_));
    const double owed = ratio * static_cast<double>(bits_in_) - static_cast<double>(bits_out_);
    const double need = std::clamp(ratio + owed / horizon, kLeastRatio, 1.0);

    // predicted_ratio falls as the base grows: bisect on its logarithm.
    // In an intra-only stream the steps are taken from the lambda its
    // pictures had: the first I picture's, lowered as if a GOP followed it,
    // is not that of the next one at the same base.
    const bool intra = intra_only();
    const double step = pictures_ > kFirstPictures ? kMaxStep : intra ? kMaxFirstIntraStep : kMaxFirstStep;
    const double from = intra ? last_intra_lambda_ : base_;
    double lo = std::log(std::max(kMinLambda, from / step));
    double hi = std::log(std::min(kMaxLambda, from * step));
    if (predicted_ratio(std::exp(hi)) > need) {
        lo = hi;
    } else if (predicted_ratio(std::exp(lo)) < need) {
        hi = lo;
    }
    for (int i = 0; i < 40 && hi - lo > 1e-6; ++i) {
        const double mid = 0.5 * (lo + hi);
        (predicted_ratio(std::exp(mid)) > need ? lo : hi) = mid;
    }
    base_ = std::exp(0.5 * (lo + hi));
    unreachable_ = base_ >= kMaxLambda * (1 - 1e-6) &&
                   static_cast<double>(bits_out_) > ratio * (1 + kTolerance) * static_cast<double>(bits_in_);
}

}  // namespace quorvex
