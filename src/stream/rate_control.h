// One-pass rate control for the rate-distortion mode: chooses the lambda of
// each picture from the bits read and written so far, so that the whole
// output lands on a target ratio (output size / input size).
//
// Each picture type has its own lambda, a fixed multiple of one base lambda
// (B pictures carry no drift into later pictures and can give most, P pictures
// pass theirs on to the pictures predicted from them, I pictures to the whole
// GOP), and a reference picture's lambda is lowered further by how many
// pictures after it in its GOP inherit its error: the I picture and the
// first P pictures of a GOP keep more than the last P before the next I.
// Per type the controller keeps a model of the ratio a lambda gives,
//     ratio = 1 / (1 + (lambda / lambda_0)^kGamma),
// which keeps everything as lambda nears 0 and gives ever more as it grows
// (the level chooser's ratios on DVD-rate streams follow it with kGamma near
// 1); lambda_0 follows every picture of that type. Before each picture it asks
// what ratio the next stretch of input must have for the running total to
// reach the target by the end of it, and solves the models, weighted by each
// type's share of the input, for the base lambda that gives that ratio. The
// stretch is long (the rest of the input when its size is known, at least
// kHorizonPictures average pictures), so that lambda moves slowly and quality
// stays even, while any error is still worked off before the end.
// An intra-only stream (no P or B picture yet, an I picture after another)
// has one model, fitted to its latest pictures with its exponent, since
// their curve may be much steeper or flatter than kGamma and alike pictures
// make the fit sound; lambda then steps from the last picture's.
#ifndef QUORVEX_STREAM_RATE_CONTROL_H
#define QUORVEX_STREAM_RATE_CONTROL_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvex {

struct RateControlSettings {
    double ratio = 1.0;            // output size / input size, in (0, 1]
    // The allocation (bench/lambda_sweep.sh measures variants; these gave the
    // best PSNR at equal size from 90% down to 50% of the input, on DVD,
    // mpeg2enc and MPEG-1 streams alike).
    double p_factor = 1.5;         // lambda of P pictures / lambda of I pictures
    double b_factor = 3.0;         // lambda of B pictures / lambda of I pictures
    // A reference picture's lambda is divided by 1 + drift x the number of
    // pictures after it in its GOP (in coded order), which inherit its error.
    double drift = 0.1;
    double initial_lambda = 0;     // base lambda of the first picture; 0: a guess from the ratio
    uint64_t input_bytes = 0;      // size of the whole input when known (a seekable file), else 0
};

class RateController {
public:
    // Whether a target ratio can be asked for: finite, above 0, at most 1.
    static bool valid_ratio(double ratio);

    // The ratio of a target size to the input's size, or a negative value when
    // the target is not a valid ratio (0, or larger than the input).
    static double ratio_for_size(uint64_t target_bytes, uint64_t input_bytes);

    // settings.ratio must be valid.
    explicit RateController(const RateControlSettings& settings);

    // A picture header of picture_coding_type 1 (I) to 4 (D): the picture
    // takes the next place in its GOP, which lambda() then answers for.
    void start_picture(int picture_coding_type);

    // Lambda for a picture of picture_coding_type 1 (I) to 4 (D, as I) at the
    // place of the last picture started.
    double lambda(int picture_coding_type) const;

    // Records a coded picture: its bits read and written under `lambda`,
    // what lambda(picture_coding_type) gave for it (pictures may be recorded
    // some pictures late, when lambda has moved since).
    void picture_done(int picture_coding_type, uint64_t bits_in, uint64_t bits_out, double lambda);
    // The same for a picture recorded before lambda moved again.
    void picture_done(int picture_coding_type, uint64_t bits_in, uint64_t bits_out) {
        picture_done(picture_coding_type, bits_in, bits_out, lambda(picture_coding_type));
    }

    // Whether lambda has reached its ceiling with the output still above the
    // target by more than the tolerance: the target lies below what the mode
    // can give, and the output comes as close to it as it can.
    bool target_unreachable() const { return unreachable_; }

    double base_lambda() const { return base_; }
    uint64_t bits_in() const { return bits_in_; }
    uint64_t bits_out() const { return bits_out_; }

    static constexpr double kGamma = 1.0;
    static constexpr double kMinLambda = 1e-3;
    static constexpr double kMaxLambda = 1e9;
    static constexpr double kHorizonPictures = 250;
    static constexpr double kTolerance = 0.03;
    static constexpr uint64_t kFirstGopLength = 12;

private:
    static int type_index(int picture_coding_type);
    double factor(int type) const;
    double drift_weight(int type) const;
    double share(int type) const;
    double predicted_ratio(double base) const;
    void choose_base();
    bool intra_only() const;
    void fit_intra(double log_lambda, double observed);

    RateControlSettings settings_;
    double base_;
    std::array<double, 3> log_c_{};    // per type (I, P, B) log lambda_0 of the model
    std::array<double, 3> gamma_{kGamma, kGamma, kGamma};  // per type the model's exponent
    // The I pictures' fit (see fit_intra): decayed sums of weight, log lambda,
    // log-odds, their squares and product; its exponent and log lambda_0.
    std::array<double, 5> fit_{};
    double fit_gamma_ = kGamma;
    double fit_log_c_ = 0;
    double last_intra_lambda_ = 1;  // the lambda of the last I picture recorded
    bool fitted_ = false;           // the I model is the fit's
    std::array<bool, 3> seen_{};       // a picture of the type has been coded
    std::array<double, 3> type_bits_{};    // per type input bits of a picture (running average)
    std::array<uint64_t, 3> type_done_{};  // per type pictures recorded
    std::array<double, 3> frequency_{};    // per type share of the pictures started (running average)
    uint64_t pictures_started_ = 0;
    bool gop_seen_ = false;                // an I picture has followed another
    double mean_picture_bits_ = 0;     // running average of a picture's input bits
    // Per type the logarithms of the drift weights of the last kWeightHistory
    // pictures started (a GOP's worth of P pictures): the model is averaged
    // over them, as the ratio at a type's mean lambda is not the mean of its
    // pictures' ratios.
    static constexpr std::size_t kWeightHistory = 16;
    std::array<std::array<double, kWeightHistory>, 3> log_weights_{};
    std::array<uint64_t, 3> started_{};  // per type pictures started
    uint64_t gop_position_ = 0;        // pictures since the last I picture, this one included
    uint64_t gop_length_ = kFirstGopLength;  // pictures from one I picture to the next, as last seen
    uint64_t bits_in_ = 0;
    uint64_t bits_out_ = 0;
    uint64_t pictures_ = 0;
    bool unreachable_ = false;
};

// Benchmarks that tune the allocation: the p_factor, b_factor and drift of
// every controller made from now on come from *allocation instead of its
// settings; nullptr goes back to the settings. Not for concurrent use.
void override_rate_allocation(const RateControlSettings* allocation);

}  // namespace quorvex

#endif  // QUORVEX_STREAM_RATE_CONTROL_H
