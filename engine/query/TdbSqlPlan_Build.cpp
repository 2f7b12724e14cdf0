// Building the plan of a SELECT: rating the WHERE condition and the ON conditions
// of inner joins, ordering the FROM references by rank and by what the tables
// placed before each make known, and choosing per table the index whose leading
// levels the ratings fit best (or, when none fits, a temporary index of the ideal
// definition), with the key range the bound expressions give. A key range only
// ever narrows the rows a table offers; every condition is still evaluated on
// every combination, so a range needs only to keep the rows that can satisfy it.
#include <algorithm>
#include <functional>
#include <optional>

#include "TdbCollation.h"
#include "TdbSqlPlan.h"

namespace tdb {

namespace {

// How well a comparison restricts a column.
constexpr int8_t KRateEqual = 4;
constexpr int8_t KRateRange = 3;
constexpr int8_t KRateInclusive = 2;
constexpr int8_t KRateExclusive = 1;

struct TFieldRating {
  int16_t TablePos;
  int16_t FieldNo;
  int8_t Rating;
  TTdbExpression* Lower = nullptr;
  TTdbExpression* Upper = nullptr;
  TTdbRltnIdxSet BoundTables{};  // the tables the bounds read
  // The WHERE factors that gave the bounds (null for others), and whether the
  // comparison orders values exactly as an index on the column does.
  TTdbBooleanFactor* LowerFactor = nullptr;
  TTdbBooleanFactor* UpperFactor = nullptr;
  bool KeyOrdered = false;
  // The bounds hold for whole texts only: a level keeping a cut key gets none.
  bool WholeKeysOnly = false;
  // Instead of Lower and Upper: the column equals one of these (an IN list, or an
  // OR of equalities); such a rating bounds an index's first level only.
  std::vector<TTdbExpression*> Points;
};

// The tables an expression reads, or false when it holds anything that cannot
// be evaluated once per reset (functions, aggregates, CASE).
bool CollectBoundTables(TTdbExpression& e, TTdbRltnIdxSet& tables) {
  struct TVisitor : TTdbSyntaxNodeVisitor {
    TTdbRltnIdxSet* Tables;
    bool Ok = true;
    void PerformOperation(TTdbSyntaxNode& node) override {
      if (auto* f = dynamic_cast<TTdbSimpleFactor*>(&node)) {
        switch (f->GetType()) {
          case sftColumn: Tables->set(size_t(f->GetBinding().RltnPos) & 255); break;
          case sftLiteral: case sftParameter: case sftOuterReference: case sftExpression: break;
          default: Ok = false;
        }
      } else if (dynamic_cast<TTdbFactor*>(&node)) {
        Ok = false;
      }
    }
  } visitor;
  visitor.Tables = &tables;
  e.TraverseDepthFirst(visitor);
  return visitor.Ok;
}

bool IsIntegerType(int16_t t) {
  return t == ctInt16 || t == ctByte || t == ctLongInt || t == ctInt64 || t == ctRecordId;
}
bool IsTextType(int16_t t) { return t == ctString || t == ctWideString || t == ctChar; }

// A key range is built from the bound's text, so only bounds whose text the
// column's type reads back as the same value are used.
bool BoundFitsColumn(const TTdbDataType* column, const TTdbDataType* bound) {
  int16_t c = column->GetColumnType(), b = bound->GetColumnType();
  return (IsIntegerType(c) && IsIntegerType(b)) || (IsTextType(c) && IsTextType(b));
}

class TRater {
 public:
  // Bound expressions the rater makes itself go to `made`.
  TRater(std::vector<TFieldRating>& ratings, std::vector<std::unique_ptr<TTdbExpression>>& made)
      : FRatings(ratings), FMade(made) {}

  // Rates the factors of an AND chain; a condition with OR at its top gives none.
  // The factors of WHERE's own chain or of an inner join's ON chain (`where`) are
  // remembered with their ratings, so that a key range can stand in for them.
  void RateCondition(TTdbSearchCondition& condition, bool negate, bool where = false) {
    if (negate) return;
    if (condition.GetTermCount() > 1) return RateOrGroup(condition);
    if (condition.GetTermCount() != 1) return;
    TTdbBooleanTerm& term = condition.GetTerm(0);
    for (int i = 0; i < term.GetFactorCount(); ++i) {
      FFactor = where ? &term.GetFactor(i) : nullptr;
      RateFactor(term.GetFactor(i));
    }
    FFactor = nullptr;
  }

 private:
  void RateFactor(TTdbBooleanFactor& factor) {
    if (factor.GetSearchCondition()) {
      TTdbBooleanFactor* outer = FFactor;
      RateCondition(*factor.GetSearchCondition(), factor.GetIsNot());
      FFactor = outer;
      return;
    }
    TTdbComparisonOperator op = factor.GetComparisonOperator();
    if (factor.GetIsNot()) op = NegatedComparison(op);
    TTdbExpression* left = factor.GetExpressionLeft();
    TTdbExpression* right = factor.GetExpressionRight();
    if (op == tcoIn) {
      if (left && !factor.GetIsNot() && factor.GetValueSet()) RateIn(left, *factor.GetValueSet());
      return;
    }
    if (!left || !right) return;
    if (op == tcoLike) {
      if (!factor.GetIsNot()) RateLike(left, right, factor.GetLikeEscapeChar());
      return;
    }
    if (op == tcoBetween) {
      if (factor.GetIsNot() || !factor.GetExpressionRightEx()) return;
      // left BETWEEN rightEx AND right: the factor holds the upper bound first.
      RateSides(left, tcoGreaterOrEqual, factor.GetExpressionRightEx());
      RateSides(left, tcoLessOrEqual, right);
      return;
    }
    RateSides(left, op, right);
    RateSides(right, MirroredComparison(op), left, true);
  }

  // The column of a rateable comparison side, or null.
  static TTdbSimpleFactor* PlainColumn(TTdbExpression* e) {
    if (!e->IsColumnName()) return nullptr;
    auto* factor = static_cast<TTdbSimpleFactor*>(e->GetSimpleFactor());
    if (!factor || factor->GetType() != sftColumn || factor->GetSign() != sfsNone) return nullptr;
    return factor;
  }

  // An OR whose every term is one equality of the same column with a bound, or
  // an IN list of it: one key range per value. The OR itself stays the test of
  // each row.
  void RateOrGroup(TTdbSearchCondition& condition) {
    std::optional<TFieldRating> group;
    for (int t = 0; t < condition.GetTermCount(); ++t) {
      TTdbBooleanTerm& term = condition.GetTerm(t);
      if (term.GetFactorCount() != 1) return;
      TTdbBooleanFactor& factor = term.GetFactor(0);
      if (factor.GetIsNot() || factor.GetSearchCondition()) return;
      TTdbExpression* left = factor.GetExpressionLeft();
      TTdbExpression* right = factor.GetExpressionRight();
      std::optional<TFieldRating> one;
      if (factor.GetComparisonOperator() == tcoIn && factor.GetValueSet() && left) {
        one = PointsOf(left, *factor.GetValueSet());
      } else if (factor.GetComparisonOperator() == tcoEqual && left && right) {
        one = PointsOf(left, {right});
        if (!one) one = PointsOf(right, {left});
      }
      if (!one) return;
      if (!group) {
        group = std::move(one);
        continue;
      }
      if (group->TablePos != one->TablePos || group->FieldNo != one->FieldNo) return;
      group->Points.insert(group->Points.end(), one->Points.begin(), one->Points.end());
      group->BoundTables |= one->BoundTables;
    }
    if (group) Merge(*group);
  }

  void RateIn(TTdbExpression* column, TTdbSqlValueSet& values) {
    if (std::optional<TFieldRating> r = PointsOf(column, values)) Merge(*r);
  }

  std::optional<TFieldRating> PointsOf(TTdbExpression* column, TTdbSqlValueSet& values) {
    std::vector<TTdbExpression*> points;
    for (int i = 0; i < values.GetExpressionCount(); ++i) points.push_back(&values.GetExpressions(i));
    return PointsOf(column, points);
  }

  // The rating of `column` equal to one of `points`, each a bound RateSides would
  // take; none when one is not.
  std::optional<TFieldRating> PointsOf(TTdbExpression* column, const std::vector<TTdbExpression*>& points) {
    TTdbSimpleFactor* factor = PlainColumn(column);
    if (!factor || points.empty()) return std::nullopt;
    const TTdbSqlColumnBinding& binding = factor->GetBinding();
    TFieldRating r{binding.RltnPos, binding.FieldNo, KRateEqual};
    std::vector<TTdbExpression*> kept;
    for (TTdbExpression* point : points) {
      // A NULL literal equals no row: it adds no key range.
      if (point->GetDataType() && point->GetDataType()->GetColumnType() == ctNullType) continue;
      TTdbRltnIdxSet tables;
      if (!CollectBoundTables(*point, tables) || tables.test(size_t(binding.RltnPos))) return std::nullopt;
      if (!point->GetDataType() || !BoundFitsColumn(binding.DataType, point->GetDataType())) return std::nullopt;
      r.BoundTables |= tables;
      kept.push_back(point);
    }
    if (kept.empty()) return std::nullopt;
    r.Points = std::move(kept);
    return r;
  }

  // A text column LIKE a literal with a fixed start: a range of keys that holds
  // every text the pattern can match (see LikeKeyBounds). The LIKE itself stays
  // the test of each row: the range is wider than its matches.
  void RateLike(TTdbExpression* column, TTdbExpression* pattern, char16_t escape) {
    TTdbSimpleFactor* factor = PlainColumn(column);
    TTdbFactor* literal = pattern->GetSimpleFactor();
    if (!factor || !literal || !literal->IsLiteral() || !pattern->GetDataType()) return;
    const TTdbSqlColumnBinding& binding = factor->GetBinding();
    if (!binding.DataType || binding.DataType->GetColumnType() != ctString) return;
    TTdbDataValue& value = pattern->Calculate();
    if (pattern->GetDataType()->IsNull(value)) return;
    TTdbLikeKeyBounds bounds;
    if (!LikeKeyBounds(*static_cast<const TTdbStringType*>(binding.DataType),
                       pattern->GetDataType()->ConvertToString(value), escape, bounds))
      return;
    auto literalOf = [&](const std::u16string& text) {
      auto e = TTdbExpression::CreateLiteral(text, ctWideString);
      TTplContext context;
      e->Prepare(context, 0, nullptr);
      FMade.push_back(std::move(e));
      return FMade.back().get();
    };
    TFieldRating r{binding.RltnPos, binding.FieldNo, KRateRange};
    if (bounds.HasLower) r.Lower = literalOf(bounds.Lower);
    if (bounds.HasUpper) r.Upper = literalOf(bounds.Upper);
    if (!bounds.HasLower || !bounds.HasUpper) r.Rating = KRateInclusive;
    r.WholeKeysOnly = true;
    Merge(r);
  }

  void RateSides(TTdbExpression* column, TTdbComparisonOperator op, TTdbExpression* bound, bool mirrored = false) {
    TTdbSimpleFactor* factor = PlainColumn(column);
    if (!factor) return;
    const TTdbSqlColumnBinding& binding = factor->GetBinding();
    TTdbRltnIdxSet tables;
    if (!CollectBoundTables(*bound, tables) || tables.test(size_t(binding.RltnPos))) return;
    if (!bound->GetDataType() || !BoundFitsColumn(binding.DataType, bound->GetDataType())) return;
    TFieldRating r{binding.RltnPos, binding.FieldNo, 0, nullptr, nullptr, tables};
    switch (op) {
      case tcoEqual: r.Rating = KRateEqual, r.Lower = r.Upper = bound; break;
      case tcoLess: r.Rating = KRateExclusive, r.Upper = bound; break;
      case tcoLessOrEqual: r.Rating = KRateInclusive, r.Upper = bound; break;
      case tcoGreater: r.Rating = KRateExclusive, r.Lower = bound; break;
      case tcoGreaterOrEqual: r.Rating = KRateInclusive, r.Lower = bound; break;
      default: return;
    }
    // A key range includes its bound keys: it stands in for = , <= and >= only.
    if (op != tcoLess && op != tcoGreater) {
      if (r.Lower) r.LowerFactor = FFactor;
      if (r.Upper) r.UpperFactor = FFactor;
    }
    r.KeyOrdered = OrdersAsKeys(binding.DataType, bound->GetDataType(), mirrored);
    Merge(r);
  }

  // Whether the comparison of the column with the bound orders exactly as the
  // column's index keys do, once the bound is stored unchanged in a key. Integers
  // compare by value either way round. Keys of a text column compare its bytes
  // through its collation; the comparison goes through the left operand's type:
  // the column's (or, written the other way round, the bound's when it shares the
  // very collation). A bound of the column's code page compares bytes the same
  // way; a wide bound compares decoded texts, which a collation of a locale also
  // does for bytes (it decodes them first), but the engine's own collation not.
  static bool OrdersAsKeys(const TTdbDataType* column, const TTdbDataType* bound, bool mirrored) {
    int16_t c = column->GetColumnType(), b = bound->GetColumnType();
    if (IsIntegerType(c) && IsIntegerType(b)) return true;
    if (c != ctString || (b != ctString && b != ctWideString)) return false;
    auto collation = [](const TTdbDataType* t) { return &static_cast<const TTdbStringType*>(t)->GetCollation(); };
    const TTdbCollation& own = *collation(column);
    if (mirrored && collation(bound) != &own) return false;
    if (b == ctString) return &collation(bound)->GetCodePage() == &own.GetCodePage();
    return !own.IsEngineCollation();
  }

  // A second rating of the same column from the same tables completes an open
  // range or replaces a weaker one.
  void Merge(const TFieldRating& r) {
    for (TFieldRating& e : FRatings) {
      if (e.TablePos != r.TablePos || e.FieldNo != r.FieldNo || e.BoundTables != r.BoundTables) continue;
      if (e.Rating < KRateRange && r.Rating < KRateRange && !e.Lower != !r.Lower) {
        if (!e.Lower) e.Lower = r.Lower, e.LowerFactor = r.LowerFactor;
        if (!e.Upper) e.Upper = r.Upper, e.UpperFactor = r.UpperFactor;
        e.KeyOrdered = e.KeyOrdered && r.KeyOrdered;
        e.WholeKeysOnly = e.WholeKeysOnly || r.WholeKeysOnly;
        e.Rating = KRateRange;
      } else if (r.Rating > e.Rating || (r.Rating == e.Rating && !e.Points.empty() && r.Points.empty())) {
        e = r;  // a single equality walks one key range, a list of points several
      }
      return;
    }
    FRatings.push_back(r);
  }

  std::vector<TFieldRating>& FRatings;
  std::vector<std::unique_ptr<TTdbExpression>>& FMade;
  TTdbBooleanFactor* FFactor = nullptr;  // the WHERE factor being rated, if any
};

// A FROM reference as the plan will add it.
struct TPlanRef {
  TTdbJoinType JoinType = tjtNone;  // tjtNone: a plain table
  int16_t TablePos = -1;
  TTdbSearchCondition* On = nullptr;
  std::unique_ptr<TPlanRef> Left, Right;
  int32_t Rank = 0;
};

std::unique_ptr<TPlanRef> MakeRef(const TTdbSqlTableReference& ref, int16_t& nextPos) {
  auto out = std::make_unique<TPlanRef>();
  if (!ref.GetIsJoinedTable()) {
    out->TablePos = nextPos++;
    return out;
  }
  out->JoinType = ref.GetJoinType();
  out->On = ref.GetSearchCondition();
  out->Left = MakeRef(*ref.GetLeft(), nextPos);
  out->Right = MakeRef(*ref.GetRight(), nextPos);
  return out;
}

void ForEachOn(TPlanRef& ref, const std::function<void(TPlanRef&)>& f) {
  if (ref.JoinType == tjtNone) return;
  ForEachOn(*ref.Left, f);
  ForEachOn(*ref.Right, f);
  f(ref);
}

// Tables of the subtree; `fullRight` collects those on the right of a full join,
// which are walked again with the left side empty.
void CollectTables(const TPlanRef& ref, std::vector<int16_t>& tables) {
  if (ref.JoinType == tjtNone) return tables.push_back(ref.TablePos);
  CollectTables(*ref.Left, tables);
  CollectTables(*ref.Right, tables);
}

void MarkFullJoinRight(const TPlanRef& ref, std::vector<bool>& fullRight) {
  if (ref.JoinType == tjtNone) return;
  MarkFullJoinRight(*ref.Left, fullRight);
  MarkFullJoinRight(*ref.Right, fullRight);
  if (ref.JoinType != tjtFullOuterJoin) return;
  std::vector<int16_t> tables;
  CollectTables(*ref.Right, tables);
  for (int16_t t : tables) fullRight[size_t(t)] = true;
}

// True when the ON condition of a join inside `ref` reads a table outside that
// join: the tables it reads must then stay where FROM put them.
bool HasForeignOn(const TPlanRef& ref) {
  if (ref.JoinType == tjtNone) return false;
  if (HasForeignOn(*ref.Left) || HasForeignOn(*ref.Right)) return true;
  if (!ref.On) return false;
  std::vector<int16_t> own;
  CollectTables(ref, own);
  bool foreign = false;
  struct TVisitor : TTdbSyntaxNodeVisitor {
    const std::vector<int16_t>* Own;
    bool* Foreign;
    void PerformOperation(TTdbSyntaxNode& node) override {
      auto* f = dynamic_cast<TTdbSimpleFactor*>(&node);
      if (f && f->GetType() == sftColumn &&
          std::find(Own->begin(), Own->end(), f->GetBinding().RltnPos) == Own->end())
        *Foreign = true;
    }
  } visitor;
  visitor.Own = &own;
  visitor.Foreign = &foreign;
  ref.On->TraverseDepthFirst(visitor);
  return foreign;
}

// Ranks the reference (sum of its tables' ratings) and, inside joins, puts the
// better rated side first where the join allows it. A right join becomes a left
// join with its sides exchanged.
int32_t RankAndOrder(TPlanRef& ref, const std::vector<int32_t>& tableRank, bool pinned) {
  if (ref.JoinType == tjtNone) return ref.Rank = tableRank[size_t(ref.TablePos)];
  int32_t left = RankAndOrder(*ref.Left, tableRank, pinned);
  int32_t right = RankAndOrder(*ref.Right, tableRank, pinned);
  if (ref.JoinType == tjtRightOuterJoin) {
    if (!pinned) {
      std::swap(ref.Left, ref.Right);
      ref.JoinType = tjtLeftOuterJoin;
    }
  } else if (!pinned && (ref.JoinType == tjtInnerJoin || ref.JoinType == tjtCrossJoin) && left < right) {
    std::swap(ref.Left, ref.Right);
  }
  return ref.Rank = left + right;
}

// Orders the FROM references (ranked, highest first) for the walk: each next one is
// the first whose ratings usable at its place (bounds of constants, or of columns of
// the references placed before it) add up highest. So a table joined to those placed
// is reached through a key range on the join's column instead of being walked whole
// for every combination before it, whatever order FROM lists the tables in; among
// references equally restricted the rank order stays.
void PlaceConnected(std::vector<std::unique_ptr<TPlanRef>>& refs, const std::vector<TFieldRating>& ratings,
                    int16_t tableCount) {
  std::vector<std::unique_ptr<TPlanRef>> placed;
  TTdbRltnIdxSet known{};
  while (!refs.empty()) {
    size_t best = 0;
    int32_t bestScore = -1;
    for (size_t i = 0; i < refs.size(); ++i) {
      std::vector<int16_t> own;
      CollectTables(*refs[i], own);
      int32_t score = 0;
      for (const TFieldRating& r : ratings)
        if (std::find(own.begin(), own.end(), r.TablePos) != own.end() && (r.BoundTables & ~known).none())
          score += r.Rating;
      if (score > bestScore) best = i, bestScore = score;
    }
    std::vector<int16_t> own;
    CollectTables(*refs[best], own);
    for (int16_t t : own)
      if (t >= 0 && t < tableCount) known.set(size_t(t));
    placed.push_back(std::move(refs[best]));
    refs.erase(refs.begin() + ptrdiff_t(best));
  }
  refs = std::move(placed);
}

void AddToPlan(const TPlanRef& ref, TTdbQueryExecutionPlan& plan) {
  if (ref.JoinType == tjtNone) return plan.AddRelation(ref.TablePos);
  AddToPlan(*ref.Left, plan);
  AddToPlan(*ref.Right, plan);
  plan.AddOperator(ref.JoinType, ref.On);
}

// The score of an index for the ratings of its table: weight 100 halved per level,
// stopping at the first level without a rating; a descending first level walks
// the index backwards, a descending later level after an ascending first one
// makes the index unusable.
int32_t ScoreIndex(const TTdbSortDef& def, const std::vector<const TFieldRating*>& ratings, bool& reverse) {
  reverse = false;
  if (def.IsCalculated || def.LevelCount < 1) return 0;
  int32_t score = 0, weight = 100;
  for (int level = 0; level < def.LevelCount; ++level) {
    const TTdbSortLevel& item = def.Items[level];
    if (item.ColumnType == LinkMarkerType) break;
    auto it = std::find_if(ratings.begin(), ratings.end(),
                           [&](const TFieldRating* r) { return r->FieldNo == item.ColumnNo; });
    if (it == ratings.end()) break;
    if (level == 0) reverse = item.Descending;
    else if (item.Descending != reverse) return 0;
    score += weight * (*it)->Rating;
    weight /= 2;
  }
  return score;
}

// The levels' bounds for the chosen index: every leading level with an equality,
// then at most one level with a range.
// `used` receives the ratings of the levels bounded.
std::vector<TTdbLevelBound> BoundsFor(const TTdbSortDef& def, TTdbRelation& relation,
                                      const std::vector<const TFieldRating*>& ratings, bool reverse,
                                      std::vector<const TFieldRating*>& used) {
  std::vector<TTdbLevelBound> bounds;
  for (int level = 0; level < def.LevelCount; ++level) {
    const TTdbSortLevel& item = def.Items[level];
    auto it = std::find_if(ratings.begin(), ratings.end(),
                           [&](const TFieldRating* r) { return r->FieldNo == item.ColumnNo; });
    if (it == ratings.end()) break;
    const TFieldRating& r = **it;
    if (r.WholeKeysOnly && item.Size != relation.GetColumnDef(item.ColumnNo)->GetSize()) break;
    if (!r.Points.empty()) {
      // Points bound a first level walked forwards alone; they never enforce.
      if (level == 0 && !reverse && !item.Descending && item.ColumnType != LinkMarkerType) {
        TTdbLevelBound bound;
        bound.Points = r.Points;
        bounds.push_back(std::move(bound));
        used.push_back(&r);
      }
      break;
    }
    TTdbLevelBound bound{r.Lower, r.Upper};
    if (reverse) std::swap(bound.Lower, bound.Upper);  // a descending level stores high keys first
    // Keys of the whole value, ascending; a range needs its lower bound, since
    // NULL keys sort below every value and an open start would take them in.
    bound.MayEnforce = r.KeyOrdered && !reverse && !item.Descending && item.ColumnType != LinkMarkerType &&
                       item.Size == relation.GetColumnDef(item.ColumnNo)->GetSize() && r.Lower;
    bounds.push_back(bound);
    used.push_back(&r);
    if (r.Rating != KRateEqual) break;
  }
  return bounds;
}

// Tells the plan which WHERE factors the leaf's key range stands in for: those
// whose every bound went into a level that may enforce it.
void MarkEnforcedFactors(TTdbQueryExecutionPlan& plan, TTdbQueryRelationNode& node,
                         const std::vector<TTdbLevelBound>& bounds, const std::vector<const TFieldRating*>& used) {
  for (size_t level = 0; level < bounds.size(); ++level) {
    if (!bounds[level].MayEnforce) return;  // the levels after it are not exact either
    const TFieldRating& r = *used[level];
    for (TTdbBooleanFactor* f : {r.LowerFactor, r.UpperFactor}) {
      if (!f) continue;
      // BETWEEN gives two bounds: both must be this level's.
      if (f->GetComparisonOperator() == tcoBetween && (r.LowerFactor != f || r.UpperFactor != f)) continue;
      plan.SetEnforcedFactor(f, &node);
    }
  }
}

void ChooseIndex(TTdbQueryExecutionPlan& plan, TTdbQueryRelationNode& node, TTdbRelation& relation,
                 std::vector<const TFieldRating*> ratings, const TTdbPlanOptions& options) {
  // Merge entries for the same column (the best one stays) and sort by rating.
  // Among equals a single bound before points, which bound a first level only.
  std::stable_sort(ratings.begin(), ratings.end(), [](const TFieldRating* a, const TFieldRating* b) {
    if (a->Rating != b->Rating) return a->Rating > b->Rating;
    return a->Points.empty() && !b->Points.empty();
  });
  std::vector<const TFieldRating*> merged;
  for (const TFieldRating* r : ratings)
    if (std::none_of(merged.begin(), merged.end(), [&](const TFieldRating* m) { return m->FieldNo == r->FieldNo; }))
      merged.push_back(r);
  // The ideal definition: the two best rated columns that can be indexed.
  std::u16string idealSpec;
  int32_t ideal = 0, weight = 100;
  for (size_t i = 0; i < merged.size() && i < 2; ++i) {
    if (!TTdbRelation::CanIndexColumnType(relation.GetDataType(merged[i]->FieldNo))) continue;
    ideal += weight * merged[i]->Rating;
    weight /= 2;
    if (!idealSpec.empty()) idealSpec += u',';
    idealSpec += relation.GetFieldName(merged[i]->FieldNo);
  }
  int32_t threshold = ideal / 2;
  int32_t best = threshold;
  int16_t bestNo = -1;
  bool bestReverse = false;
  for (int16_t no = relation.GetFirstIndexNo(); no >= 0 && no <= relation.GetLastIndexNo() && no <= LastIndexSortNo;
       ++no) {
    IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(no));
    if (!file || !file->IsOpen()) continue;
    bool reverse = false;
    int32_t score = ScoreIndex(file->GetIndexDef(), merged, reverse);
    if (score > best) best = score, bestNo = no, bestReverse = reverse;
  }
  if (bestNo < 0 && threshold >= 1 && options.AutoIndex) {
    // A temporary index of the ideal definition, the plan's own (see TTdbQueryTempIndex).
    std::unique_ptr<TTdbSortDef> def;
    if (relation.CalcIndexDefinition(idealSpec, false, def) >= 0 && relation.CheckIndexDefinition(*def) >= 0) {
      TTdbQueryTempIndex& index = plan.AdoptTemporaryIndex(
          std::make_unique<TTdbQueryTempIndex>(plan.GetTables().GetAccessor(node.GetTablePos()), std::move(def)));
      std::vector<const TFieldRating*> used;
      std::vector<TTdbLevelBound> bounds = BoundsFor(index.GetIndexDef(), relation, merged, false, used);
      MarkEnforcedFactors(plan, node, bounds, used);
      return node.SetTempIndexRange(index, std::move(bounds));
    }
  }
  if (bestNo < 0) return node.SetRecordOrder();
  const TTdbSortDef& def = relation.GetIndexFile(TTdbIndexNo(bestNo))->GetIndexDef();
  std::vector<const TFieldRating*> used;
  std::vector<TTdbLevelBound> bounds = BoundsFor(def, relation, merged, bestReverse, used);
  MarkEnforcedFactors(plan, node, bounds, used);
  node.SetIndexRange(TTdbIndexNo(bestNo), std::move(bounds), bestReverse);
}

}  // namespace

std::unique_ptr<TTdbQueryExecutionPlan> BuildSelectPlan(TTdbSqlSelectExpression& select, TTdbQueryTables& tables,
                                                        const TTdbPlanOptions& options) {
  // The FROM references with the tables numbered left to right.
  std::vector<std::unique_ptr<TPlanRef>> refs;
  int16_t nextPos = 0;
  for (int i = 0; i < select.GetTableReferenceCount(); ++i) refs.push_back(MakeRef(select.GetTableReference(i), nextPos));
  if (nextPos != tables.GetCount()) throw ETdbEngine(9999, u"the tables do not match the FROM clause");
  // Table positions share the 256 places of a relation set with the relations of
  // a session (the tables a condition depends on are told in one).
  if (nextPos > KMaxQueryTables) throw ETdbEngine(94, {});

  // Ratings of WHERE and of inner joins' ON. An outer join's ON never restricts a
  // table through a key range: it decides which rows pair up, never which rows of
  // the preserved side exist.
  std::vector<TFieldRating> ratings;
  std::vector<std::unique_ptr<TTdbExpression>> madeBounds;
  TRater rater(ratings, madeBounds);
  if (select.GetSearchCondition()) rater.RateCondition(*select.GetSearchCondition(), false, true);
  for (auto& ref : refs)
    ForEachOn(*ref, [&](TPlanRef& join) {
      if (join.JoinType == tjtInnerJoin && join.On) rater.RateCondition(*join.On, false, true);
    });

  std::vector<int32_t> tableRank(size_t(tables.GetCount()), 0);
  for (const TFieldRating& r : ratings) tableRank[size_t(r.TablePos)] += r.Rating;
  bool pinned = std::any_of(refs.begin(), refs.end(), [](const auto& ref) { return HasForeignOn(*ref); });
  for (auto& ref : refs) RankAndOrder(*ref, tableRank, pinned);
  if (!pinned) {
    std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a->Rank > b->Rank; });
    PlaceConnected(refs, ratings, tables.GetCount());
  }

  auto plan = std::make_unique<TTdbQueryExecutionPlan>(tables);
  for (auto& e : madeBounds) plan->AdoptBoundExpression(std::move(e));
  plan->BeginBuild();
  for (size_t i = 0; i < refs.size(); ++i) {
    AddToPlan(*refs[i], *plan);
    if (i > 0) plan->AddOperator(tjtCrossJoin, nullptr);
  }
  plan->EndBuild();
  plan->SetSearchCondition(select.GetSearchCondition());

  std::vector<bool> fullRight(size_t(tables.GetCount()), false);
  for (auto& ref : refs) MarkFullJoinRight(*ref, fullRight);
  for (int16_t t = 0; t < tables.GetCount(); ++t) {
    int16_t pos = plan->GetRltnPos(t);
    std::vector<const TFieldRating*> usable;
    for (const TFieldRating& r : ratings) {
      if (r.TablePos != t) continue;
      bool known = true;  // every table the bounds read is placed before this one
      for (int16_t o = 0; o < tables.GetCount(); ++o)
        if (r.BoundTables.test(size_t(o)) && (plan->GetRltnPos(o) >= pos || fullRight[size_t(t)])) known = false;
      if (known) usable.push_back(&r);
    }
    if (!usable.empty())
      ChooseIndex(*plan, *plan->FindRelation(t), tables.GetAccessor(t).GetRelation(), usable, options);
  }
  plan->CheckIndexesOpen();
  return plan;
}

std::unique_ptr<TTdbQueryExecutionPlan> BuildConditionPlan(TTdbSearchCondition& condition, TTdbQueryTables& tables,
                                                           const TTdbPlanOptions& options) {
  if (tables.GetCount() != 1) throw ETdbEngine(9999, u"a condition plan reads one table");
  std::vector<TFieldRating> ratings;
  std::vector<std::unique_ptr<TTdbExpression>> madeBounds;
  if (options.UseIndexes) TRater(ratings, madeBounds).RateCondition(condition, false, true);
  auto plan = std::make_unique<TTdbQueryExecutionPlan>(tables);
  for (auto& e : madeBounds) plan->AdoptBoundExpression(std::move(e));
  plan->BeginBuild();
  plan->AddRelation(0);
  plan->EndBuild();
  plan->SetSearchCondition(&condition);
  std::vector<const TFieldRating*> usable;
  for (const TFieldRating& r : ratings)
    if (r.BoundTables.none()) usable.push_back(&r);
  if (!usable.empty()) ChooseIndex(*plan, *plan->FindRelation(0), tables.GetAccessor(0).GetRelation(), usable, options);
  plan->CheckIndexesOpen();
  return plan;
}

void TTdbQueryExecutionPlan::CheckIndexesOpen() const {
  for (int16_t t : FRltnIdxVector) {
    const int16_t indexNo = FindRelation(t)->GetIndexNo();
    if (indexNo < 0) continue;
    IRelationIndexFile* file = FTables.GetAccessor(t).GetRelation().GetIndexFile(TTdbIndexNo(indexNo));
    if (!file || !file->IsOpen()) throw Exception(u"Could not open indexes.");
  }
}

}  // namespace tdb
